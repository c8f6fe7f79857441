// keldra-local's CSV reader and type inference on hostile files (the data a
// table plan or import reads from its object-storage folder). Every record's
// fields, written back fully quoted, must read back the same; every field
// goes through the type guess and the cell parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "local/runner/csv.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr size_t kMaxRecords = 4096;

std::vector<std::vector<std::string>> readAll(std::string_view data, char delim, bool* ok) {
  keldra::local::CsvReader reader(data, delim);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string_view> fields;
  int64_t line = 0;
  *ok = true;
  while (records.size() < kMaxRecords) {
    auto more = reader.next(fields);
    if (!more) {
      *ok = false;
      break;
    }
    if (!*more) break;
    if (reader.line() < line) std::abort();  // lines only move forward
    line = reader.line();
    records.emplace_back(fields.begin(), fields.end());
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const char kDelims[] = {',', '\t', ';', '|'};
  char delim = in.pick(kDelims);
  std::string text = in.rest();
  bool ok = false;
  auto records = readAll(text, delim, &ok);
  std::vector<keldra::local::TypeGuess> guesses;
  for (const auto& r : records) {
    if (guesses.size() < r.size()) guesses.resize(r.size());
    for (size_t i = 0; i < r.size(); ++i) {
      guesses[i].see(r[i]);
      (void)keldra::local::parseLong(r[i]);
      (void)keldra::local::parseDouble(r[i]);
      (void)keldra::local::parseBool(r[i]);
    }
  }
  for (const auto& g : guesses) {
    std::string t = g.type();
    if (t != "boolean" && t != "long" && t != "double" && t != "string") std::abort();
  }
  if (!ok || records.size() == kMaxRecords) return 0;
  // Written back with every field quoted, the records read back the same.
  std::string out;
  for (const auto& r : records) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) out += delim;
      out += '"';
      for (char c : r[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      out += '"';
    }
    out += '\n';
  }
  bool ok2 = false;
  if (readAll(out, delim, &ok2) != records || !ok2) std::abort();
  return 0;
}
