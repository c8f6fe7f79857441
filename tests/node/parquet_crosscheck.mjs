// Cross-checks the Parquet layer against an independent implementation
// (DuckDB, the npm @duckdb/node-api package). Run by
// lib/parquet/duckdb_crosscheck_test.cpp.
//
//   node parquet_crosscheck.mjs read FILE...   one JSON line per file: how DuckDB reads it
//   node parquet_crosscheck.mjs write DIR      writes the reader's fixtures into DIR, then
//                                              prints one JSON line per fixture as `read` does
//   node parquet_crosscheck.mjs seeds DIR      the fixtures cut to 40 rows, as seeds of the
//                                              Parquet fuzz target (its file form)
//
// A file's line: {file, columns: [{name, type}], rows: [[value...]...],
// groups: [{rows, columns: [{min, max, nulls, stats_min, stats_max,
// stats_null_count, compression, encodings}]}], created_by}, or {file, error}
// when DuckDB cannot read it. `min`, `max` and `nulls` are DuckDB's own over
// the row group's values; the stats_ fields are what the file claims. Values
// are in a raw normal form: integers as decimal strings, floats as numbers
// ("NaN", "Infinity", "-Infinity", "-0" spelled out), dates as day numbers,
// times and timestamps as integers in the unit of their DuckDB type,
// decimals as their unscaled integer, blobs as Base64, UUIDs as text.
import { DuckDBInstance } from '@duckdb/node-api';
import { readFileSync, unlinkSync, writeFileSync } from 'fs';
import { basename, join } from 'path';

const smallIntegers = new Set(['TINYINT', 'SMALLINT', 'INTEGER', 'UTINYINT', 'USMALLINT', 'UINTEGER']);

function raw(v, type) {
  if (v === null || v === undefined) return null;
  if (smallIntegers.has(type)) return String(v);
  switch (typeof v) {
    case 'boolean':
    case 'string':
      return v;
    case 'bigint':
      return String(v);
    case 'number':
      if (Number.isNaN(v)) return 'NaN';
      if (v === Infinity) return 'Infinity';
      if (v === -Infinity) return '-Infinity';
      if (Object.is(v, -0)) return '-0';
      return v;
    default:
      break;
  }
  const name = v.constructor?.name;
  switch (name) {
    case 'DuckDBBlobValue':
      return Buffer.from(v.bytes).toString('base64');
    case 'DuckDBDateValue':
      return v.days;
    case 'DuckDBTimeValue':
    case 'DuckDBTimestampValue':
    case 'DuckDBTimestampTZValue':
      return String(v.micros);
    case 'DuckDBTimeNSValue':
    case 'DuckDBTimestampNanosecondsValue':
      return String(v.nanos);
    case 'DuckDBTimestampMillisecondsValue':
      return String(v.millis);
    case 'DuckDBTimestampSecondsValue':
      return String(v.seconds);
    case 'DuckDBDecimalValue':
      return String(v.value);
    case 'DuckDBUUIDValue':
      return v.toString();
    default:
      return `?${name}`;
  }
}

const quoteIdent = (s) => '"' + s.replaceAll('"', '""') + '"';
const quoteText = (s) => "'" + s.replaceAll("'", "''") + "'";

async function describe(conn, file) {
  const f = quoteText(file);
  const data = await conn.runAndReadAll(`select * from read_parquet(${f})`);
  const names = data.columnNames();
  const types = data.columnTypes().map((t) => t.toString());
  const rows = data.getRows().map((r) => r.map((v, c) => raw(v, types[c])));
  const meta = await conn.runAndReadAll(
    `select row_group_id, row_group_num_rows, column_id, stats_min_value as stats_min, stats_max_value as stats_max,
            stats_null_count, compression, encodings
       from parquet_metadata(${f}) order by row_group_id, column_id`);
  const groups = [];
  let first = 0;
  for (const m of meta.getRowObjectsJson()) {
    const g = Number(m.row_group_id);
    if (!groups[g]) {
      groups[g] = { rows: Number(m.row_group_num_rows), first, columns: [] };
      first += groups[g].rows;
    }
    groups[g].columns.push({
      stats_min: m.stats_min, stats_max: m.stats_max,
      stats_null_count: m.stats_null_count === null ? null : Number(m.stats_null_count),
      compression: m.compression, encodings: m.encodings,
    });
  }
  // DuckDB's own min, max and null count over each row group's rows, all columns in one query.
  for (const g of groups) {
    const last = g.first + g.rows - 1;
    const exprs = names.map((n) => {
      const col = quoteIdent(n);
      return `min(${col})::varchar, max(${col})::varchar, count(*) - count(${col})`;
    });
    if (exprs.length > 0) {
      const q = await conn.runAndReadAll(
        `select ${exprs.join(', ')}
           from read_parquet(${f}, file_row_number = true) where file_row_number between ${g.first} and ${last}`);
      const r = q.getRows()[0];
      for (let c = 0; c < names.length; ++c)
        Object.assign(g.columns[c], { min: r[3 * c], max: r[3 * c + 1], nulls: Number(r[3 * c + 2]) });
    }
    delete g.first;
  }
  const fm = await conn.runAndReadAll(`select created_by from parquet_file_metadata(${f})`);
  const created_by = fm.getRows()[0][0];
  return { columns: names.map((n, i) => ({ name: n, type: types[i] })), rows, groups, created_by };
}

async function readAll(conn, files) {
  for (const file of files) {
    let line;
    try {
      line = { file, ...(await describe(conn, file)) };
    } catch (e) {
      line = { file, error: String(e.message ?? e) };
    }
    process.stdout.write(JSON.stringify(line) + '\n');
  }
}

// ------------------------------------------------------------------ fixtures

// Every type DuckDB writes to a flat column, nulls on every third row.
const everyType = `
  select
    case when i % 3 = 1 then null else i % 2 = 0 end as b,
    case when i % 3 = 1 then null else (i % 200 - 100)::tinyint end as i8,
    case when i % 3 = 1 then null else (i * 7 % 60000 - 30000)::smallint end as i16,
    case when i % 3 = 1 then null else (i * 7919 - 50000)::integer end as i32,
    case when i % 3 = 1 then null else (i * 1000003 - 9223372036854775)::bigint end as i64,
    case when i % 3 = 1 then null else (i % 256)::utinyint end as u8,
    case when i % 3 = 1 then null else (i * 7 % 65536)::usmallint end as u16,
    case when i % 3 = 1 then null else (4294967295 - i)::uinteger end as u32,
    case when i % 3 = 1 then null else (18446744073709551615 - i)::ubigint end as u64,
    case when i % 3 = 1 then null else (i / 7.0)::float end as f32,
    case when i % 3 = 1 then null else i / 3.0 - 100 end as f64,
    case when i % 3 = 1 then null else 'text ' || i || ' ☃' end as s,
    case when i % 3 = 1 then null else ('t' || (i % 5)) end as low,
    case when i % 3 = 1 then null else ('bytes' || i)::blob end as bl,
    case when i % 3 = 1 then null else date '1969-12-25' + (i % 400)::integer end as d,
    case when i % 3 = 1 then null else time '00:00:00' + to_microseconds(i * 1000001) end as t,
    case when i % 3 = 1 then null else timestamp '1969-12-31 23:00:00' + to_microseconds(i * 3600000001) end as ts,
    case when i % 3 = 1 then null else (timestamp '2024-01-01' + to_seconds(i))::timestamp_ms end as ts_ms,
    case when i % 3 = 1 then null else (timestamp '2024-01-01' + to_microseconds(i))::timestamp_ns end as ts_ns,
    case when i % 3 = 1 then null else (timestamp '2024-01-01' + to_seconds(i))::timestamp_s end as ts_s,
    case when i % 3 = 1 then null else (timestamp '2024-01-01 12:00:00' + to_minutes(i))::timestamptz end as tstz,
    case when i % 3 = 1 then null else ((i - 500) / 100.0)::decimal(4, 2) end as dec4,
    case when i % 3 = 1 then null else ((i - 500) * 12345 / 1000.0)::decimal(9, 3) end as dec9,
    case when i % 3 = 1 then null else ((i - 500) * 123456789 / 10000.0)::decimal(18, 4) end as dec18,
    case when i % 3 = 1 then null else ((i - 500)::hugeint * 1234567890123456789 / 100.0)::decimal(30, 2) end as dec30,
    case when i % 3 = 1 then null else ((i - 500)::hugeint * 12345678901234567890123456 / 10.0)::decimal(38, 1) end
      as dec38,
    case when i % 3 = 1 then null else ('00000000-0000-4000-8000-' || lpad(i::varchar, 12, '0'))::uuid end as uu,
    case when i % 3 = 1 then null else ('e' || (i % 3))::enum_abc end as en,
    case when i % 3 = 1 then null else ('{"n": ' || i || '}')::json end as js
  from range(1000) r(i)`;

const specialFloats = `
  select * from (values
    (1, 'NaN'::double, 'NaN'::float), (2, 'Infinity'::double, '-Infinity'::float), (3, '-0.0'::double, '-0.0'::float),
    (4, 0.0::double, 0.0::float), (5, -1.5e300::double, 3.4e38::float), (6, 5e-324::double, 1e-45::float),
    (7, null, null)) v(k, d, f)`;

const edges = `
  select * from (values
    ((-128)::tinyint, 255::utinyint, (-2147483648)::integer, (-9223372036854775808)::bigint, 18446744073709551615::ubigint,
     '', ''::blob, '-99999999999999999999999999999999999999'::decimal(38, 0)),
    (127::tinyint, 0::utinyint, 2147483647::integer, 9223372036854775807::bigint, 0::ubigint,
     repeat('long ', 3000), '\\x00\\xFF'::blob, '99999999999999999999999999999999999999'::decimal(38, 0)))
    v(i8, u8, i32, i64, u64, s, bl, dec)`;

const fixtures = [
  ['every_type_v1', everyType, "parquet_version v1"],
  ['every_type_v2', everyType, "parquet_version v2"],
  ['codec_uncompressed', everyType, "compression uncompressed"],
  ['codec_gzip', everyType, "compression gzip"],
  ['codec_zstd', everyType, "compression zstd"],
  ['codec_lz4_raw', everyType, "compression lz4_raw"],
  ['codec_snappy_v2', everyType, "compression snappy, parquet_version v2"],
  ['codec_zstd_v2', everyType, "compression zstd, parquet_version v2"],
  ['special_floats', specialFloats, "parquet_version v1"],
  ['special_floats_v2', specialFloats, "parquet_version v2"],
  ['edges', edges, "parquet_version v1"],
  ['edges_v2', edges, "parquet_version v2"],
  ['all_null', "select null::integer as n, null::varchar as s, null::double as d from range(50)", ""],
  ['empty', "select 1::integer as i, 'x' as s where false", ""],
  ['many_row_groups',
   "select i, 'g' || (i % 7) as s, case when i % 5 = 0 then null else i * 0.5 end as d from range(20000) r(i)",
   "row_group_size 2048"],
  ['many_row_groups_v2',
   "select i, 'g' || (i % 7) as s, case when i % 5 = 0 then null else i * 0.5 end as d from range(20000) r(i)",
   "row_group_size 2048, parquet_version v2"],
  ['big_dictionary', "select 'value number ' || (i % 30000) as s, i % 40000 as n from range(100000) r(i)",
   "parquet_version v2"],
  ['interval', "select interval (i) day as iv from range(3) r(i)", ""],
  ['nested_list', "select i, [i, i + 1] as tags from range(3) r(i)", ""],
  ['nested_struct', "select {'a': i} as st, i from range(3) r(i)", ""],
];

async function writeFixtures(conn, dir, rows) {
  await conn.run("create type enum_abc as enum ('e0', 'e1', 'e2')");
  const files = [];
  for (const [name, sql, options] of fixtures) {
    const file = join(dir, name + '.parquet');
    const opts = ['format parquet', options].filter((o) => o).join(', ');
    const query = rows === undefined ? sql : `select * from (${sql}) limit ${rows}`;
    await conn.run(`copy (${query}) to ${quoteText(file)} (${opts})`);
    files.push(file);
  }
  return files;
}

// Each file behind the fuzz target's form byte for a whole file.
function asSeeds(files, dir) {
  for (const file of files) {
    const bytes = readFileSync(file);
    writeFileSync(join(dir, 'duckdb_' + basename(file, '.parquet')), Buffer.concat([Buffer.from([0]), bytes]));
    unlinkSync(file);
  }
}

const [cmd, ...args] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
if (cmd === 'read') {
  await readAll(conn, args);
} else if (cmd === 'write') {
  await readAll(conn, await writeFixtures(conn, args[0]));
} else if (cmd === 'seeds') {
  asSeeds(await writeFixtures(conn, args[0], 40), args[0]);
} else {
  process.stderr.write('usage: parquet_crosscheck.mjs read FILE... | write DIR | seeds DIR\n');
  process.exit(2);
}
