// Commander events on hostile input, through the processors of `run` (with
// its summary and JSON document) and of the table commands, and the verbose
// event echo. The first byte picks the processor and the output form; then
// up to 32 events, each either bytes parsed as a RunnerEvent or a
// well-formed RunnerEvent built field by field from the bytes (protobuf
// reflection, so every event kind and field is reachable). In the plain
// form nothing a peer sent may reach standard output, standard error or a
// log line as a raw control character.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cli/commands/run/processor.h"
#include "cli/commands/run/run_state.h"
#include "cli/commands/run/summary.h"
#include "cli/commands/table_jobs.h"
#include "cli/frame/event_stream.h"
#include "cli/frame/output.h"
#include "cli/frame/terminal.h"
#include "lib/log/log.h"
#include "lib/term/color.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace pb = kldr_proto::commander::service::v2;
namespace gpb = google::protobuf;
using TimePoint = std::chrono::system_clock::time_point;

// Bounds the work done per input. Each processor loop stops here even if bytes are left, and
// unread bytes are simply ignored.
constexpr int kMaxEvents = 32;
// Message types can contain themselves, so recursion needs a limit. The event itself is depth 0,
// and a message field met at depth 6 is left unset.
constexpr int kMaxDepth = 6;

// Time stands still unless the harness moves `t`, so a given input produces the same timestamps
// and durations on every replay.
class ManualClock final : public keldra::Clock {
 public:
  TimePoint now() const override { return t; }
  TimePoint t = TimePoint(std::chrono::seconds(1705312200));
};

// Collects what a processor writes as error output. Writes are serialised by `mu`; the final check
// reads `text` without it, after the processor has been destroyed.
class MemoryWriter final : public keldra::Writer {
 public:
  void write(std::string_view s) override {
    std::lock_guard lock(mu);
    text += s;
  }
  std::mutex mu;
  std::string text;
};

// Shared by the log sink and the per-input check for the life of the process, so every access must
// hold logMutex().
std::string& logText() {
  static std::string t;
  return t;
}
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

// Ready-made values that random bytes would rarely hit: an escape sequence, a bare carriage
// return, a line break, invalid UTF-8, multi-byte text and the empty string.
const char* const kStrings[] = {"orders",   "main", "\x1b]0;title\x07",  "a\rb", "line\nnext", "\t",
                                "\xff\xfe", "日本", "models/orders.sql", ""};

// Fills `m` from the input: a few fields, each set from the next bytes.
void fill(gpb::Message& m, fuzz::Input& in, int depth) {
  const gpb::Descriptor* d = m.GetDescriptor();
  const gpb::Reflection* r = m.GetReflection();
  if (d->field_count() == 0) return;
  // Draws 0 to field_count rounds: with 5 fields, a byte of 8 gives 8 % 6 = 2. The same field may
  // be drawn twice; a singular scalar is then overwritten, while a repeated field grows.
  for (size_t n = in.below(static_cast<size_t>(d->field_count()) + 1); n > 0 && !in.empty(); --n) {
    const gpb::FieldDescriptor* f = d->field(static_cast<int>(in.below(static_cast<size_t>(d->field_count()))));
    size_t count = f->is_repeated() ? in.below(4) : 1;
    for (size_t i = 0; i < count; ++i) {
      bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case gpb::FieldDescriptor::CPPTYPE_INT32: {
          // Half the time a small value from 0 to 255, so plausible counts and codes are common;
          // otherwise the low 32 bits of eight input bytes.
          auto v = static_cast<int32_t>(in.boolean() ? in.byte() : in.u64());
          rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_INT64: {
          auto v = static_cast<int64_t>(in.boolean() ? in.byte() : in.u64());
          rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_UINT32: {
          auto v = static_cast<uint32_t>(in.u64());
          rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_UINT64: {
          auto v = in.u64();
          rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_DOUBLE:
        case gpb::FieldDescriptor::CPPTYPE_FLOAT: {
          uint64_t bits = in.u64();
          double v;
          // Copying the bit pattern, rather than converting the integer, makes NaN, infinities and
          // negative zero reachable.
          std::memcpy(&v, &bits, sizeof v);
          if (f->cpp_type() == gpb::FieldDescriptor::CPPTYPE_FLOAT)
            rep ? r->AddFloat(&m, f, static_cast<float>(v)) : r->SetFloat(&m, f, static_cast<float>(v));
          else
            rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_BOOL: {
          bool v = in.boolean();
          rep ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_ENUM: {
          // Yields -1 to 6, so numbers the enum does not declare can turn up as well: byte 0 gives
          // -1 and byte 10 gives 1. The reflection calls ending in EnumValue accept such plain
          // integers.
          int v = static_cast<int>(in.byte() % 8) - 1;
          rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_STRING: {
          std::string v = in.boolean() ? std::string(in.pick(kStrings)) : in.str(48);
          rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_MESSAGE:
          // AddMessage or MutableMessage runs before the recursion, so the submessage counts as
          // present even when no bytes remain to fill it.
          if (depth < kMaxDepth) fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), in, depth + 1);
          break;
      }
    }
  }
}

// False means either that the input is used up or that the raw bytes did not parse; callers end
// their event loop in both cases.
bool nextEvent(fuzz::Input& in, pb::RunnerEvent& e) {
  if (in.empty()) return false;
  // A limit above 255 makes str() read a two-byte length, taken modulo 1025: bytes 04 02 are 1026,
  // which leaves a length of 1.
  if (in.boolean()) return e.ParseFromString(in.str(1024));
  fill(e, in, 0);
  return true;
}

// Removes the colour sequences the program writes itself (ESC [ digits ; m)
// and its line erase (CR ESC [ K); what remains must hold no control byte.
std::string withoutOwnSequences(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Must come before the ESC test. Otherwise the CR would be copied and only ESC [ K dropped,
    // and the leftover CR would be reported as a raw control byte.
    if (s[i] == '\r' && s.compare(i, 4, "\r\x1b[K") == 0) {
      i += 3;
      continue;
    }
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':')) ++j;
      // An unfinished sequence or another final letter falls through and keeps its ESC: ESC[31m
      // disappears whole, but ESC[2J stays and is reported. Colons between the digits are accepted
      // too, and K is dropped even without a leading CR.
      if (j < s.size() && (s[j] == 'm' || s[j] == 'K')) {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void checkVisible(const std::string& s) {
  if (!fuzz::hasRawControl(withoutOwnSequences(s))) return;
  // Show where, escaped, so the finding can be read without a debugger.
  std::string shown;
  // Walks the original text, so the program's own sequences show up in the report as well. The
  // unsigned type keeps UTF-8 bytes above 0x7f from comparing as negative and being escaped.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      shown += buf;
      // The real line break after the escaped one keeps the report's layout close to that of the
      // checked text.
      if (c == '\n') shown += '\n';
    } else {
      shown += static_cast<char>(c);
    }
  }
  std::fprintf(stderr, "raw control byte in the visible text:\n%s\n", shown.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lib::log::Options opts;
  opts.level = lib::log::Level::Debug;
  // Log lines are captured in memory so that they can be checked like terminal text. The sink
  // takes logMutex(), so code holding that mutex must not log.
  opts.sink = [](std::string_view line) {
    std::lock_guard lock(logMutex());
    logText() += line;
  };
  lib::log::setup(std::move(opts));
  lib::term::setColorEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // One byte carries independent choices: the remainder by 6 selects the processor, and single
  // bits select JSON, previews and a flag for Dump. For example, 0x12 is 18, so it runs case 0
  // with JSON output and previews on.
  uint8_t mode = in.byte();
  bool json = (mode & 0x10) != 0;
  bool previews = (mode & 0x20) == 0;
  {
    // The inner scope releases the lock before any processor runs; holding it longer would
    // deadlock on the first log line. Clearing keeps an earlier input's lines from being blamed on
    // this one.
    std::lock_guard lock(logMutex());
    logText().clear();
  }
  keldra::MemoryTerminal term(false);
  MemoryWriter errors;
  ManualClock clock;
  // The first branch is converted to the base pointer explicitly, because unique_ptrs to two
  // different derived classes have no common type for the conditional.
  std::unique_ptr<keldra::Outputter> out =
      json ? std::unique_ptr<keldra::Outputter>(std::make_unique<keldra::JSONOutputter>())
           : std::make_unique<keldra::TTYOutputter>(term);
  lib::cli::Command cmd;
  keldra::ConfigProfile profile;
  profile.KeldraEnv = "local";
  profile.ProjectDir = "/proj";
  pb::RunnerEvent e;
  switch (mode % 6) {
    case 0: {
      keldra::run::RunState state = keldra::run::NewRunState(cmd, profile, clock.t, json);
      state.JobID = "j-1";
      keldra::run::RunLogProcessor p(
          *out, term, errors, clock, state,
          {.jobID = "j-1", .reRunJobID = "", .spinnerCtx = lib::Context().withCancel(), .showPreviews = previews});
      // The event object is reused, and fill() only adds to what is there, so Clear() must run
      // between events.
      for (int i = 0; i < kMaxEvents && nextEvent(in, e); ++i, e.Clear()) {
        // Advances before the event is handled, so the first event is seen one second after the
        // run's start time and the 32nd after 32 seconds.
        clock.t += std::chrono::seconds(1);
        auto r = p.ProcessLog(lib::Context(), e);
        // Unlike the table cases below, an error does not end the loop here; only a true result
        // does. Dump then runs on the state however the loop ended.
        if (r && *r) break;
      }
      (void)keldra::run::Dump(*out, term, state, json, (mode & 0x40) != 0, clock.t);
      break;
    }
    case 1: {
      keldra::TableCreatePlanState p(*out, term, "s3://bucket/*.csv");
      for (int i = 0; i < kMaxEvents && nextEvent(in, e); ++i, e.Clear()) {
        auto r = p.ProcessLog(lib::Context(), e);
        // Stops on an error or on a true result. PlanYAML is still passed to planTable afterwards,
        // whatever it holds by then.
        if (!r || *r) break;
      }
      (void)keldra::planTable(p.PlanYAML);
      break;
    }
    case 2: {
      keldra::ApplyImportPlanState p(*out, term);
      for (int i = 0; i < kMaxEvents && nextEvent(in, e); ++i, e.Clear()) {
        auto r = p.ProcessLog(lib::Context(), e);
        if (!r || *r) break;
      }
      break;
    }
    case 3: {
      keldra::TableDataImportState p(*out, term);
      for (int i = 0; i < kMaxEvents && nextEvent(in, e); ++i, e.Clear()) {
        auto r = p.ProcessLog(lib::Context(), e);
        if (!r || *r) break;
      }
      break;
    }
    case 4: {
      keldra::ExternalTableCreateState p(*out, term);
      for (int i = 0; i < kMaxEvents && nextEvent(in, e); ++i, e.Clear()) {
        auto r = p.ProcessLog(lib::Context(), e);
        if (!r || *r) break;
      }
      break;
    }
    default:
      for (int i = 0; i < kMaxEvents && nextEvent(in, e); ++i, e.Clear()) keldra::printVerboseLogRunnerEvent(term, e);
      break;
  }
  // Each processor lives inside its own case block, so it is already destroyed here and anything
  // its destructor printed is checked too. In JSON mode none of the three texts is checked.
  if (!json) {
    checkVisible(term.text());
    checkVisible(errors.text);
    std::lock_guard lock(logMutex());
    checkVisible(logText());
  }
  return 0;
}
