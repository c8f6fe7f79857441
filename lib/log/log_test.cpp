/*
 * Pins down the exact bytes of log lines and the behaviour of the process-wide logger. The
 * LogFormat tests call formatLine with a fixed time text and compare complete strings, escape
 * sequences included, so they need no setup. The LogOutput tests install a logger, send records
 * through the public functions and look at what arrives, first in a capturing sink and then on a
 * redirected standard error. Their fixture puts the default settings back after each test, because
 * the logger is shared by the whole process.
 */
#include "lib/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/base/error.h"

namespace lib::log {
namespace {

using namespace std::chrono_literals;
using StrList = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;

// Ends with the blank that separates the time from the level, so an expected line continues
// directly with its tag.
const std::string kTime = "\x1b[2m2025-03-01 14:05:09\x1b[0m ";

// Wraps one attribute in the shortest fixed line, with no source, so that attrPart can cut off a
// known prefix.
std::string attrText(const Attr& a) { return formatLine("T", Level::Info, "", "m", {a}); }
// The bytes an attribute contributes after "... m ".
std::string attrPart(const Attr& a) {
  std::string line = attrText(a);
  std::string prefix = "\x1b[2mT\x1b[0m \x1b[92mINF\x1b[0m m ";
  // Checks the prefix before removing it, so that a change in the line layout is reported as such
  // and not only as a wrong attribute.
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  return line.substr(prefix.size());
}

TEST(LogFormat, ReferenceExamples) {
  struct Case {
    Level level;
    std::string source, msg;
    Attrs attrs;
    std::string want;
  };
  // Each case is a complete line: the coloured levels reset after the tag, DBG carries no colour,
  // quotes within a message stay as they are, and an empty attribute value appears as a pair of
  // quotes.
  const Case cases[] = {
      {Level::Info,
       "",
       "Created branch",
       {{"branch", "dev"}},
       kTime + "\x1b[92mINF\x1b[0m Created branch \x1b[2mbranch=\x1b[0mdev\n"},
      {Level::Debug,
       "cli/branch.go:88",
       "Get branches",
       {{"traceID", "4bf92f3577b34da6a3ce929d0e0e4736"}, {"profile", "default"}, {"branch", ""}},
       kTime + "DBG \x1b[2mcli/branch.go:88\x1b[0m Get branches \x1b[2mtraceID=\x1b[0m4bf92f3577b34da6a3ce929d0e0e4736 "
               "\x1b[2mprofile=\x1b[0mdefault \x1b[2mbranch=\x1b[0m\"\"\n"},
      {Level::Warn,
       "",
       "Namespace \"ns\" already exists in branch \"main\"",
       {},
       kTime + "\x1b[93mWRN\x1b[0m Namespace \"ns\" already exists in branch \"main\"\n"},
      {Level::Error,
       "",
       "profile \"dev\" does not exist",
       {},
       kTime + "\x1b[91mERR\x1b[0m profile \"dev\" does not exist\n"},
      {Level::Info,
       "",
       "Task success",
       {{"description", "model_a"}, {"took", 1250ms}},
       kTime + "\x1b[92mINF\x1b[0m Task success \x1b[2mdescription=\x1b[0mmodel_a \x1b[2mtook=\x1b[0m1.25s\n"},
      {Level::Debug,
       "",
       "Catalog service HTTP request",
       {{"traceID", "not set"}, {"request_params", StrMap{{"max_records", "500"}, {"filter_by_user", "~"}}}},
       kTime + "DBG Catalog service HTTP request \x1b[2mtraceID=\x1b[0m\"not set\" "
               "\x1b[2mrequest_params=\x1b[0m\"map[filter_by_user:~ max_records:500]\"\n"},
      {Level::Info,
       "",
       "v",
       {{"url", "https://h/x?a=1&b=2"}, {"nl", "x\ny"}, {"ok", true}, {"none", nullptr}},
       kTime + "\x1b[92mINF\x1b[0m v \x1b[2murl=\x1b[0m\"https://h/x?a=1&b=2\" \x1b[2mnl=\x1b[0m\"x\\ny\" "
               "\x1b[2mok=\x1b[0mtrue \x1b[2mnone=\x1b[0m<nil>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLine("2025-03-01 14:05:09", c.level, c.source, c.msg, c.attrs), c.want) << c.msg;
  }
}

TEST(LogFormat, LevelsAndLayout) {
  struct Case {
    Level level;
    std::string want;
  };
  // The unnamed levels check the offset arithmetic: -2 lies 2 above Debug at -4, and 12 lies 4
  // above Error at 8. For coloured tags the offset stands before the reset.
  const Case cases[] = {
      {Level::Debug, "DBG"},
      {static_cast<Level>(-2), "DBG+2"},
      {Level::Info, "\x1b[92mINF\x1b[0m"},
      {static_cast<Level>(2), "\x1b[92mINF+2\x1b[0m"},
      {Level::Warn, "\x1b[93mWRN\x1b[0m"},
      {Level::Error, "\x1b[91mERR\x1b[0m"},
      {static_cast<Level>(12), "\x1b[91mERR+4\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatLine("T", c.level, "", "m", {}), "\x1b[2mT\x1b[0m " + c.want + " m\n");
  }
  // An empty message leaves two blanks; the message itself is never quoted.
  EXPECT_EQ(formatLine("T", Level::Debug, "", "", {{"k", 1}}), "\x1b[2mT\x1b[0m DBG  \x1b[2mk=\x1b[0m1\n");
  EXPECT_EQ(formatLine("T", Level::Debug, "", "a=b \"c\"\n{\n}", {}), "\x1b[2mT\x1b[0m DBG a=b \"c\"\n{\n}\n");
  // An attribute without key and value is dropped.
  EXPECT_EQ(formatLine("T", Level::Debug, "", "m", {{"", nullptr}}), "\x1b[2mT\x1b[0m DBG m\n");
}

TEST(LogFormat, Quoting) {
  struct Case {
    std::string value, want;
  };
  // The expected text covers the value only; the loop adds the faint key and the final newline.
  // Unescaped bytes in an expected string, such as ESC or U+FFFD, must reach the output unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"C:\\path", "C:\\path"},
      {"<>&:[]~/?", "<>&:[]~/?"},
      {"é日本", "é日本"},
      {"\x1b[32mgreen\x1b[0m", "\x1b[32mgreen\x1b[0m"},      // ESC alone does not force quoting
      {"\x1b[32mgo on\x1b[0m", "\"\x1b[32mgo on\x1b[0m\""},  // quoted, ESC kept raw
      {"a\\x1b b", R"("a\\x1b b")"},                         // an escaped backslash is not an ESC
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},
      {"zw\xe2\x80\x8b", R"("zw\u200b")"},
      {"bad\xff", R"("bad\xff")"},
      {"rep\xef\xbf\xbd", "\"rep\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attrPart({"k", c.value}), "\x1b[2mk=\x1b[0m" + c.want + "\n") << c.want;
  }
  // Keys follow the same rule.
  EXPECT_EQ(attrPart({"a b", 1}), "\x1b[2m\"a b\"=\x1b[0m1\n");
}

TEST(LogFormat, Values) {
  struct Case {
    Value value;
    std::string want;
  };
  // The float 0.1f is widened to double before it is printed, so its shortest exact form has 17
  // digits. Containers are quoted only when their rendered text holds a blank, hence [a] but "[a
  // b]". StrMap iterates in key order, which puts a before b whatever the order of insertion.
  const Case cases[] = {
      {42, "42"},
      {int64_t{-7}, "-7"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1e6, "1e+06"},
      {2.5, "2.5"},
      {0.1f, "0.10000000149011612"},
      {false, "false"},
      {150ms, "150ms"},
      {2min, "2m0s"},
      {Value(), "<nil>"},
      {std::optional<std::string>(), "<nil>"},
      {Error("boom"), "boom"},
      {Error("not found"), "\"not found\""},
      {StrList{"a"}, "[a]"},
      {StrList{"a", "b"}, "\"[a b]\""},
      {StrMap{{"a", "1"}}, "map[a:1]"},
      {StrMap{{"b", "2"}, {"a", "1"}}, "\"map[a:1 b:2]\""},
      {ValueList{"x", 1}, "\"[x 1]\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attrPart({"k", c.value}), "\x1b[2mk=\x1b[0m" + c.want + "\n") << c.want;
  }
}

class LogOutput : public ::testing::Test {
 protected:
  // The sinks in these tests capture local variables by reference. Installing the defaults here
  // removes such a sink from the global state before another test can log into it.
  void TearDown() override { setup({}); }
};

TEST_F(LogOutput, ThresholdSinkAndSource) {
  std::vector<std::string> lines;
  // The view refers to a line that lives only during the call, so the sink stores a copy.
  setup({.level = Level::Info, .add_source = true, .sink = [&](std::string_view l) { lines.emplace_back(l); }});
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_TRUE(enabled(Level::Info));
  debug("hidden");
  // Must stay directly above the info call: the default argument loc records the line of the
  // caller, and the regex group is compared with this number.
  const int line = __LINE__ + 1;
  info("shown", {{"n", 1}});
  ASSERT_EQ(lines.size(), 1u);
  // The source has to appear as the last directory and the file name only, whatever path the
  // compiler was given.
  const std::regex shape(
      "\x1b\\[2m\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\x1b\\[0m \x1b\\[92mINF\x1b\\[0m "
      "\x1b\\[2mlog/log_test\\.cpp:(\\d+)\x1b\\[0m shown \x1b\\[2mn=\x1b\\[0m1\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(line));

  lines.clear();
  // Replaces the first logger completely. As add_source falls back to false, the message now
  // follows the level directly, which the searches below rely on.
  setup({.level = Level::Debug, .sink = [&](std::string_view l) { lines.emplace_back(l); }});
  EXPECT_TRUE(enabled(Level::Debug));
  debug("dbg");
  warn("w");
  error("e");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" DBG dbg\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" \x1b[93mWRN\x1b[0m w\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" \x1b[91mERR\x1b[0m e\n"), std::string::npos) << lines[2];
}

// Lines written to standard error from many threads stay whole.
TEST_F(LogOutput, ConcurrentLinesToStderrNeverInterleave) {
  // A writable array, because mkstemp replaces the six X characters in place and the path is
  // needed again for reading.
  char path[] = "/tmp/kl_log_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fflush(stderr);
  // Keeps the real standard error open under another descriptor so that it can be restored after
  // descriptor 2 is redirected to the file.
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, 2), 0);

  setup({});  // Info level, standard error
  constexpr int kThreads = 8, kLines = 200;
  // Contains nothing that forces quoting, so the regex can expect exactly 300 bare x characters.
  const std::string payload(300, 'x');
  {
    // The jthreads join when this scope closes, so every line is in the file before descriptor 2
    // is switched back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Takes t by value, since the loop changes it while earlier threads are still running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) info("line", {{"t", t}, {"i", i}, {"p", payload}});
      });
    }
  }
  dup2(saved, 2);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removes the file before the assertions below, which may leave the test early.
  unlink(path);
  std::istringstream lines(text);
  // One digit is enough for t, as kThreads is 8. A line broken into by another thread would not
  // match as a whole.
  const std::regex shape(
      "\x1b\\[2m[-0-9: ]{19}\x1b\\[0m \x1b\\[92mINF\x1b\\[0m line \x1b\\[2mt=\x1b\\[0m\\d "
      "\x1b\\[2mi=\x1b\\[0m\\d+ \x1b\\[2mp=\x1b\\[0mx{300}");
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    ASSERT_TRUE(std::regex_match(l, shape)) << l;
  }
  // Expects 8 * 200 = 1600 lines, which also catches lines that were lost without damaging their
  // neighbours.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace lib::log
