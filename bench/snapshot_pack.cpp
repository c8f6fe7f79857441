// The snapshot packager at scale, for snapshot.sh:
//   kl_bench_snapshot make DIR        writes a project of 1,000 model files, 100 MB in all
//   kl_bench_snapshot pack DIR OUT    packs DIR as the run command does and writes the archive to OUT
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli/commands/run/snapshot.h"

namespace {

constexpr int kFiles = 1000;
constexpr size_t kTotalBytes = 100'000'000;

// Code-like text: indented lines of identifiers, numbers and keywords drawn
// from a small vocabulary, so that it compresses about as well as real code.
std::string codeText(std::mt19937& rng, size_t size, bool sql) {
  static const char* py[] = {"def", "return", "import", "from",  "self",  "if",     "else:", "for",
                             "in",  "None",   "True",   "model", "frame", "column", "value", "=",
                             "(",   ")",      ",",      "+",     "df",    "result", "rows",  "config"};
  static const char* sq[] = {"SELECT", "FROM",   "WHERE", "JOIN", "ON", "GROUP BY",   "ORDER BY",  "AND",
                             "sum(",   "count(", ")",     ",",    "=",  "orders",     "customers", "amount",
                             "id",     "status", "AS",    "t.",   "u.", "created_at", "LIMIT",     "NULL"};
  const char** words = sql ? sq : py;
  std::string out;
  out.reserve(size + 128);
  while (out.size() < size) {
    out.append(static_cast<size_t>(rng() % 4) * 4, ' ');
    int n = 3 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
      out += words[rng() % 24];
      if (rng() % 5 == 0) out += "_" + std::to_string(rng() % 1000);
      out += ' ';
    }
    out += '\n';
  }
  out.resize(size);
  return out;
}

int make(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::mt19937 rng(1);
  std::vector<double> weights(kFiles);
  double sum = 0;
  for (auto& w : weights) sum += (w = 0.2 + (rng() % 1000) / 625.0);
  size_t written = 0;
  for (int i = 0; i < kFiles; ++i) {
    size_t size = i + 1 == kFiles ? kTotalBytes - written : static_cast<size_t>(weights[i] / sum * kTotalBytes);
    std::string name = i == 0   ? "keldra_project.yml"
                       : i == 1 ? "requirements.txt"
                       : i % 3  ? "model_" + std::to_string(i) + ".py"
                                : "query_" + std::to_string(i) + ".sql";
    std::ofstream(dir + "/" + name, std::ios::binary) << codeText(rng, size, i % 3 == 0);
    written += size;
  }
  return 0;
}

int pack(const std::string& dir, const std::string& out) {
  using keldra::run::StagingDir;
  auto names = keldra::run::readDirNames(dir);
  if (!names) return std::fprintf(stderr, "%s\n", names.error().text().c_str()), 1;
  auto staging = StagingDir::create();
  if (!staging) return std::fprintf(stderr, "%s\n", staging.error().text().c_str()), 1;
  keldra::run::snapshotPackager packager;
  auto staged = packager.PackageSnapshot(*names, dir, staging->path());
  if (!staged) return std::fprintf(stderr, "%s\n", staged.error().text().c_str()), 1;
  auto zip = packager.PackageZip(*staged);
  if (!zip) return std::fprintf(stderr, "%s\n", zip.error().text().c_str()), 1;
  // Written out so that both sides of the comparison end with the archive in a file.
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f || std::fwrite(zip->data(), 1, zip->size(), f) != zip->size() || std::fclose(f) != 0) {
    return std::fprintf(stderr, "write %s: %s\n", out.c_str(), std::strerror(errno)), 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return make(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "pack") == 0) return pack(argv[2], argv[3]);
  std::fprintf(stderr, "usage: kl_bench_snapshot make DIR | pack DIR OUT\n");
  return 2;
}
