// Cross-checks the Arrow layer against an independent implementation
// (the npm apache-arrow package). Run by lib/arrow/node_crosscheck_test.cpp.
//
//   node crosscheck.mjs read FILE...   one JSON line per file: its fields (name,
//                                      type as this library prints it, nullable)
//                                      and every row in a raw normal form
//   node crosscheck.mjs write DIR      writes one IPC stream per sample case
//
// The raw normal form shows stored values without any formatting: 64-bit
// integers as decimal strings, 32-bit ones as numbers, bytes as Base64,
// decimals as their unscaled integer, intervals as their int32 words, lists
// as arrays, maps as [key, value] pairs, structs as [name, value] pairs, NaN
// as "NaN", nulls as null.
import {
  tableFromIPC, tableToIPC, makeData, makeVector, Table, RecordBatch, Schema, Field, Vector,
  Null, Bool, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float16, Float32, Float64,
  Utf8, LargeUtf8, Binary, LargeBinary, FixedSizeBinary, DateDay, DateMillisecond,
  TimeSecond, TimeMillisecond, TimeMicrosecond, TimeNanosecond, Timestamp, Duration,
  IntervalYearMonth, IntervalDayTime, IntervalMonthDayNano, Decimal, List, FixedSizeList, Struct, Map_,
  Dictionary, TimeUnit, Type, RecordBatchStreamWriter,
} from 'apache-arrow';
import { readFileSync, writeFileSync } from 'fs';
import { join } from 'path';

// ------------------------------------------------------------------ reading

function isValid(data, i) {
  if (data.typeId === Type.Null) return false;
  if (!data.nullBitmap || data.nullBitmap.length === 0 || data.nullCount === 0) return true;
  const j = data.offset + i;
  return (data.nullBitmap[j >> 3] & (1 << (j & 7))) !== 0;
}

function base64(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64');
}

function words(data, i) {
  const stride = data.stride;
  const v = data.values;
  return Array.from(v.subarray((data.offset + i) * stride, (data.offset + i + 1) * stride));
}

function signedBig(ws) {
  let x = 0n;
  for (let k = ws.length - 1; k >= 0; --k) x = (x << 32n) | BigInt(ws[k] >>> 0);
  const bits = BigInt(ws.length * 32);
  if (x >> (bits - 1n)) x -= 1n << bits;
  return x;
}

function num(x) {
  if (typeof x === 'bigint') return String(x);
  return Number.isNaN(x) ? 'NaN' : x;
}

function raw(data, i) {
  if (!isValid(data, i)) return null;
  const t = data.type;
  const j = data.offset + i;
  switch (data.typeId) {
    case Type.Bool:
      return (data.values[j >> 3] & (1 << (j & 7))) !== 0;
    case Type.Int:
    case Type.Date:
    case Type.Time:
    case Type.Timestamp:
    case Type.Duration:
      return num(data.values[j]);
    case Type.Float:
      return num(t.precision === 0 ? makeVector(data).get(i) : data.values[j]);
    case Type.Utf8:
    case Type.LargeUtf8:
      return makeVector(data).get(i);
    case Type.Binary:
    case Type.LargeBinary: {
      const o = data.valueOffsets;
      return base64(data.values.subarray(Number(o[j]), Number(o[j + 1])));
    }
    case Type.FixedSizeBinary:
      return base64(data.values.subarray(j * t.byteWidth, (j + 1) * t.byteWidth));
    case Type.Decimal:
      return String(signedBig(words(data, i)));
    case Type.Interval:
      return words(data, i);
    case Type.List:
    case Type.FixedSizeList: {
      const [b, e] = data.typeId === Type.List
        ? [Number(data.valueOffsets[j]), Number(data.valueOffsets[j + 1])]
        : [j * t.listSize, (j + 1) * t.listSize];
      const out = [];
      for (let k = b; k < e; ++k) out.push(raw(data.children[0], k));
      return out;
    }
    case Type.Map: {
      const out = [];
      const entries = data.children[0];
      for (let k = Number(data.valueOffsets[j]); k < Number(data.valueOffsets[j + 1]); ++k)
        out.push([raw(entries.children[0], k), raw(entries.children[1], k)]);
      return out;
    }
    case Type.Struct:
      return t.children.map((f, k) => [f.name, raw(data.children[k], j)]);
    case Type.Dictionary: {
      const idx = Number(data.values[j]);
      let base = 0;
      for (const chunk of data.dictionary.data) {
        if (idx < base + chunk.length) return raw(chunk, idx - base);
        base += chunk.length;
      }
      throw new Error(`dictionary index ${idx} out of range`);
    }
    default:
      throw new Error(`no raw form for ${String(t)}`);
  }
}

function readFile(file) {
  try {
    const table = tableFromIPC(readFileSync(file));
    const fields = table.schema.fields.map(f => ({ name: f.name, type: String(f.type), nullable: f.nullable }));
    const rows = [];
    for (const batch of table.batches) {
      for (let i = 0; i < batch.numRows; ++i) rows.push(batch.data.children.map(c => raw(c, i)));
    }
    return { file, fields, rows };
  } catch (e) {
    return { file, error: String(e.message) };
  }
}

// ------------------------------------------------------------------ writing

// Validity bitmap of a list of values (null = invalid).
function bitmap(values) {
  const b = new Uint8Array(Math.ceil(values.length / 8));
  values.forEach((v, i) => { if (v !== null) b[i >> 3] |= 1 << (i & 7); });
  return b;
}
const nulls = values => values.filter(v => v === null).length;

// A fixed-width column from its raw values (null slots store zero).
function fixed(type, Arr, values, stride = 1) {
  const data = new Arr(values.length * stride);
  values.forEach((v, i) => {
    if (v === null) return;
    const ws = Array.isArray(v) ? v : [v];
    ws.forEach((w, k) => { data[i * stride + k] = w; });
  });
  return makeData({ type, length: values.length, nullCount: nulls(values), nullBitmap: bitmap(values), data });
}

function bytesColumn(type, values, large = false) {
  const enc = values.map(v => (v === null ? new Uint8Array(0) : typeof v === 'string' ? new TextEncoder().encode(v) : v));
  const offsets = large ? new BigInt64Array(values.length + 1) : new Int32Array(values.length + 1);
  let total = 0;
  enc.forEach((b, i) => { total += b.length; offsets[i + 1] = large ? BigInt(total) : total; });
  const data = new Uint8Array(total);
  let at = 0;
  for (const b of enc) { data.set(b, at); at += b.length; }
  return makeData({ type, length: values.length, nullCount: nulls(values), nullBitmap: bitmap(values), valueOffsets: offsets, data });
}

// Two's complement words of a decimal's unscaled value.
function decimalWords(x, stride) {
  if (x === null) return null;
  let v = BigInt(x);
  if (v < 0n) v += 1n << BigInt(stride * 32);
  const ws = [];
  for (let k = 0; k < stride; ++k) { ws.push(Number(v & 0xFFFFFFFFn)); v >>= 32n; }
  return ws;
}

function listColumn(type, child, offsets, valid) {
  return makeData({ type, length: valid.length, nullCount: nulls(valid), nullBitmap: bitmap(valid),
                    valueOffsets: Int32Array.from(offsets), child });
}

const f = (name, type, nullable = true) => new Field(name, type, nullable);

// The sample cases of lib/arrow/test_util.h, with the same names and values.
function cases() {
  const c = {};
  c.null = makeData({ type: new Null(), length: 3, nullCount: 3 });
  c.bool = (() => {
    const d = makeData({ type: new Bool(), length: 3, nullCount: 1, nullBitmap: bitmap([1, null, 1]), data: Uint8Array.from([1]) });
    return d;
  })();
  c.int8 = fixed(new Int8(), Int8Array, [-128, null, 127]);
  c.int16 = fixed(new Int16(), Int16Array, [-32768, null, 32767]);
  c.int32 = fixed(new Int32(), Int32Array, [-2147483648, null, 7]);
  c.int64 = fixed(new Int64(), BigInt64Array, [-9223372036854775808n, null, 9223372036854775807n]);
  c.uint8 = fixed(new Uint8(), Uint8Array, [255, null, 0]);
  c.uint16 = fixed(new Uint16(), Uint16Array, [65535, null, 1]);
  c.uint32 = fixed(new Uint32(), Uint32Array, [4294967295, null, 2]);
  c.uint64 = fixed(new Uint64(), BigUint64Array, [18446744073709551615n, null, 3n]);
  c.float16 = fixed(new Float16(), Uint16Array, [0x2E66, null, 0xC100]);
  c.float32 = fixed(new Float32(), Float32Array, [16777216, null, 0.1]);
  c.float64 = fixed(new Float64(), Float64Array, [1e-7, null, 123456789]);
  c.utf8 = bytesColumn(new Utf8(), ['héllo <&>', null, '']);
  c.large_utf8 = bytesColumn(new LargeUtf8(), ['large', null, '日本'], true);
  c.binary = bytesColumn(new Binary(), [Uint8Array.from([104, 105]), null, Uint8Array.from([0])]);
  c.large_binary = bytesColumn(new LargeBinary(), ['abc', null, ''], true);
  c.fixed_size_binary = fixed(new FixedSizeBinary(3), Uint8Array, [[97, 98, 99], null, [120, 121, 122]], 3);
  c.date32 = fixed(new DateDay(), Int32Array, [19737, null, -1]);
  c.date64 = fixed(new DateMillisecond(), BigInt64Array, [1705312205120n, null, 0n]);
  c.time32s = fixed(new TimeSecond(), Int32Array, [3723, null, 0]);
  c.time32ms = fixed(new TimeMillisecond(), Int32Array, [3723120, null, 1]);
  c.time64us = fixed(new TimeMicrosecond(), BigInt64Array, [3723120000n, null, 1n]);
  c.time64ns = fixed(new TimeNanosecond(), BigInt64Array, [3723120000000n, null, 1n]);
  c.timestamp_s = fixed(new Timestamp(TimeUnit.SECOND), BigInt64Array, [1705312205n, null, 0n]);
  c.timestamp_ms_utc = fixed(new Timestamp(TimeUnit.MILLISECOND, 'UTC'), BigInt64Array, [1705312205120n, null, -1n]);
  c.timestamp_us_offset = fixed(new Timestamp(TimeUnit.MICROSECOND, '+02:00'), BigInt64Array, [1705312205120000n, null, 1n]);
  c.timestamp_ns = fixed(new Timestamp(TimeUnit.NANOSECOND), BigInt64Array, [1705312205123456789n, null, 0n]);
  c.duration_s = fixed(new Duration(TimeUnit.SECOND), BigInt64Array, [90n, null, -1n]);
  c.duration_ms = fixed(new Duration(TimeUnit.MILLISECOND), BigInt64Array, [1500n, null, 0n]);
  c.duration_us = fixed(new Duration(TimeUnit.MICROSECOND), BigInt64Array, [7n, null, 8n]);
  c.duration_ns = fixed(new Duration(TimeUnit.NANOSECOND), BigInt64Array, [9n, null, 10n]);
  c.month_interval = fixed(new IntervalYearMonth(), Int32Array, [14, null, -1]);
  c.day_time_interval = fixed(new IntervalDayTime(), Int32Array, [[1, 2], null, [-3, 0]], 2);
  c.month_day_nano_interval = fixed(new IntervalMonthDayNano(), Int32Array, [[1, 2, 3, 0], null, [0, 0, -1, -1]], 4);
  c.decimal128 = fixed(new Decimal(2, 10, 128), Uint32Array, [decimalWords(12345, 4), null, decimalWords(-100, 4)], 4);
  c.decimal256 = fixed(new Decimal(4, 76, 256), Uint32Array, [decimalWords(-123456789, 8), null, decimalWords(50000, 8)], 8);
  c.decimal32 = fixed(new Decimal(3, 9, 32), Uint32Array, [decimalWords(-1500, 1), null, decimalWords(1, 1)], 1);
  c.decimal64 = fixed(new Decimal(4, 18, 64), Uint32Array, [decimalWords(123456789012345678n, 2), null, decimalWords(0, 2)], 2);
  c.list = listColumn(new List(f('item', new Int64())), fixed(new Int64(), BigInt64Array, [1n, 2n, null]), [0, 3, 3, 3], [1, null, 1]);
  c.list_utf8 = listColumn(new List(f('item', new Utf8(), false)), bytesColumn(new Utf8(), ['a<b', 'c', '']), [0, 2, 2, 3], [1, null, 1]);
  c.fixed_size_list = makeData({
    type: new FixedSizeList(2, f('item', new Float32())), length: 3, nullCount: 1, nullBitmap: bitmap([1, null, 1]),
    child: fixed(new Float32(), Float32Array, [1, null, null, null, 0.5, -2]),
  });
  const structType = new Struct([f('z', new Int32()), f('a', new Utf8()), f('t', new Timestamp(TimeUnit.SECOND))]);
  c.struct = makeData({
    type: structType, length: 3, nullCount: 1, nullBitmap: bitmap([1, null, 1]),
    children: [fixed(new Int32(), Int32Array, [7, null, null]), bytesColumn(new Utf8(), ['x', null, '<']),
               fixed(new Timestamp(TimeUnit.SECOND), BigInt64Array, [0n, null, null])],
  });
  const entries = new Struct([f('key', new Utf8(), false), f('value', new Int64())]);
  c.map = makeData({
    type: new Map_(f('entries', entries, false), false), length: 3, nullCount: 1, nullBitmap: bitmap([1, null, 1]),
    valueOffsets: Int32Array.from([0, 2, 2, 2]),
    child: makeData({ type: entries, length: 2, nullCount: 0,
                      children: [bytesColumn(new Utf8(), ['k1', 'k2']), fixed(new Int64(), BigInt64Array, [1n, null])] }),
  });
  const dictType = new Dictionary(new Utf8(), new Int32(), 0, false);
  c.dictionary = makeData({
    type: dictType, length: 3, nullCount: 1, nullBitmap: bitmap([1, null, 1]), data: Int32Array.from([1, 0, 0]),
    dictionary: makeVector(bytesColumn(new Utf8(), ['red', 'green'])),
  });
  const inner = new Struct([f('b', new Binary()), f('d', new DateDay())]);
  c.list_of_struct = listColumn(new List(f('item', inner)), makeData({
    type: inner, length: 2, nullCount: 1, nullBitmap: bitmap([1, null]),
    children: [bytesColumn(new Binary(), [Uint8Array.from([1]), null]), fixed(new DateDay(), Int32Array, [19737, null])],
  }), [0, 2, 2, 2], [1, null, 1]);
  return c;
}

function writeCases(dir) {
  const written = [];
  for (const [name, data] of Object.entries(cases())) {
    const schema = new Schema([f(name, data.type)]);
    const batch = new RecordBatch(schema, makeData({ type: new Struct(schema.fields), length: data.length, nullCount: 0, children: [data] }));
    writeFileSync(join(dir, `${name}.arrows`), tableToIPC(new Table([batch]), 'stream'));
    written.push(name);
  }
  // Two batches over one growing dictionary: the second needs a delta or a replacement.
  {
    const dictType = new Dictionary(new Utf8(), new Int16(), 7, false);
    const schema = new Schema([f('d', dictType)]);
    const mk = (values, indices) => new RecordBatch(schema, makeData({
      type: new Struct(schema.fields), length: indices.length, nullCount: 0,
      children: [makeData({ type: dictType, length: indices.length, nullCount: 0, data: Int16Array.from(indices),
                            dictionary: makeVector(bytesColumn(new Utf8(), values)) })],
    }));
    const writer = new RecordBatchStreamWriter();
    writer.write(mk(['a', 'b'], [1, 0]));
    writer.write(mk(['a', 'b', 'c'], [2, 1]));
    writer.finish();
    writeFileSync(join(dir, 'dictionary_two_batches.arrows'), writer.toUint8Array(true));
    written.push('dictionary_two_batches');
  }
  console.log(JSON.stringify(written));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'read') {
  for (const file of args) console.log(JSON.stringify(readFile(file), (k, v) => (typeof v === 'bigint' ? String(v) : v)));
} else if (mode === 'write') {
  writeCases(args[0]);
} else {
  console.error('usage: crosscheck.mjs read FILE... | write DIR');
  process.exit(2);
}
