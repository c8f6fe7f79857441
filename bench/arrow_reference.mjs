// The reference decoder of the query benchmark: Node's apache-arrow reads an
// IPC stream file batch by batch and writes one JSON object per row (every
// value as its text, nulls as "(null)") to standard output.
// Usage: node arrow_reference.mjs <stream file>
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const require = createRequire(join(here, '..', 'tests', 'node', 'package.json'));
const { RecordBatchReader } = require('apache-arrow');

const reader = RecordBatchReader.from(readFileSync(process.argv[2]));
let pending = [];
let size = 0;
const flush = () => {
  if (pending.length > 0) process.stdout.write(pending.join(''));
  pending = [];
  size = 0;
};
for (const batch of reader) {
  const names = batch.schema.fields.map((f) => f.name);
  const cols = names.map((_, j) => batch.getChildAt(j));
  for (let i = 0; i < batch.numRows; i++) {
    const row = {};
    for (let j = 0; j < cols.length; j++) {
      const v = cols[j].get(i);
      row[names[j]] = v === null ? '(null)' : String(v);
    }
    const line = JSON.stringify(row) + '\n';
    pending.push(line);
    size += line.length;
    if (size >= 1 << 16) flush();
  }
}
flush();
