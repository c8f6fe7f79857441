// The reference of the Parquet benchmark: DuckDB (tests/node) writes the
// query benchmark's sample rows to a SNAPPY Parquet file, or reads a file
// whole, and checks that two files hold the same rows.
// Usage: node parquet_reference.mjs write FILE ROWS | read FILE | same FILE FILE
// Prints "<seconds>" for write and read, "<rows that differ>" for same.
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const require = createRequire(join(here, '..', 'tests', 'node', 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const quote = (s) => "'" + s.replaceAll("'", "''") + "'";
const [mode, a, b] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const conn = await instance.connect();
await conn.run("set TimeZone = 'UTC'");
const start = process.hrtime.bigint();
const seconds = () => (Number(process.hrtime.bigint() - start) / 1e9).toFixed(3);
if (mode === 'write') {
  // The rows of tests/fakes' sampleBatch: id, price, name (null every 101st), at, flag.
  await conn.run(`copy (
      select range as id, (range % 100000) / 100.0 as price,
             case when range % 101 = 100 then null else 'name-' || range end as name,
             make_timestamp(1705312205000000 + range * 1000003)::timestamptz as at, range % 3 = 0 as flag
        from range(${Number(b)})) to ${quote(a)} (format parquet, compression snappy)`);
  console.log(seconds());
} else if (mode === 'read') {
  await conn.run(`create table t as select * from read_parquet(${quote(a)})`);
  console.log(seconds());
} else if (mode === 'same') {
  const r = await conn.runAndReadAll(`select count(*) from (
      (select * from read_parquet(${quote(a)}) except all select * from read_parquet(${quote(b)}))
      union all
      (select * from read_parquet(${quote(b)}) except all select * from read_parquet(${quote(a)})))`);
  console.log(String(r.getRows()[0][0]));
}
