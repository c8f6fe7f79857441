// The Parquet layer's benchmark tool (bench/parquet.sh).
//   kl_bench_parquet write FILE [ROWS] [BATCH]   writes ROWS rows (default
//       1,000,000) of the query benchmark's sample (int64, float64, utf8 with
//       nulls, timestamp, bool) in batches of BATCH rows (default 10,000), as
//       a query's results arrive, with the writer's defaults (SNAPPY)
//   kl_bench_parquet read FILE                   reads every row group, all columns
// Prints "<seconds> <peak RSS KiB> <file bytes> <rows> <CPU seconds>": the
// wall-clock and CPU seconds spent in the library (generating the batches is
// not counted); on a shared machine the CPU time is the steadier figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/parquet/reader.h"
#include "lib/parquet/writer.h"
#include "tests/fakes/fake_flight.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of this thread, which alone runs the library.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long peakKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "kl_bench_parquet: %s\n", what.c_str());
  return 1;
}

int write(const std::string& path, int64_t rows, int64_t per) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create " + path);
  lib::parquet::FdSink sink(fd, path);
  lib::parquet::WriteOptions o;
  o.created_by = "keldra version bench";
  Clock::duration spent{};
  double cpu = 0;
  auto t = Clock::now();
  double c = cpuSeconds();
  auto w = lib::parquet::Writer::open(fakes::sample_schema(), sink, o);
  if (!w) return fail(w.error().text());
  spent += Clock::now() - t;
  cpu += cpuSeconds() - c;
  for (int64_t at = 0; at < rows; at += per) {
    auto batch = fakes::sampleBatch(at, std::min(per, rows - at));
    t = Clock::now();
    c = cpuSeconds();
    if (lib::Error e = (*w)->write(*batch)) return fail(e.text());
    spent += Clock::now() - t;
    cpu += cpuSeconds() - c;
  }
  t = Clock::now();
  c = cpuSeconds();
  if (lib::Error e = (*w)->close()) return fail(e.text());
  spent += Clock::now() - t;
  cpu += cpuSeconds() - c;
  ::close(fd);
  std::printf("%.3f %ld %lld %lld %.3f\n", std::chrono::duration<double>(spent).count(), peakKiB(),
              static_cast<long long>((*w)->bytesWritten()), static_cast<long long>(rows), cpu);
  return 0;
}

int read(const std::string& path) {
  const auto t = Clock::now();
  const double c = cpuSeconds();
  auto src = lib::parquet::openFile(path);
  if (!src) return fail(src.error().text());
  const int64_t size = (*src)->size();
  auto r = lib::parquet::Reader::open(std::move(*src));
  if (!r) return fail(r.error().text());
  int64_t rows = 0;
  for (int g = 0; g < (*r)->numRowGroups(); ++g) {
    auto b = (*r)->readRowGroup(g);
    if (!b) return fail(b.error().text());
    rows += (*b)->num_rows;
  }
  std::printf("%.3f %ld %lld %lld %.3f\n", std::chrono::duration<double>(Clock::now() - t).count(), peakKiB(),
              static_cast<long long>(size), static_cast<long long>(rows), cpuSeconds() - c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc >= 3)
    return write(argv[2], argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 1000000,
                 argc > 4 ? std::strtoll(argv[4], nullptr, 10) : 10000);
  if (mode == "read" && argc == 3) return read(argv[2]);
  std::fprintf(stderr, "usage: kl_bench_parquet write FILE [ROWS] [BATCH] | read FILE\n");
  return 2;
}
