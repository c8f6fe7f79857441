// Hostile peers, files and output conditions through the binary: services that
// page forever or send control characters, keys that would split a header,
// lost output, closed descriptors, file-size limits and odd configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/e2e/catalog_fixture.h"

namespace keldra::e2e {
namespace {

using fakes::CatalogReply;
using fakes::CatalogScript;
using testing::HasSubstr;
using testing::Not;

// A listing of one row: an array holding a single object with the given name and a fixed hash.
Json tagRefs(const std::string& name) { return Json::array({Json{{"name", name}, {"hash", "h1"}}}); }

class Hostile : public CatalogCommandTest {};

TEST_F(Hostile, ARepeatedPageTokenEndsTheListing) {
  CatalogScript forever;
  forever.method = "GET";
  forever.path = "v0/tags";
  // Each reply carries the token "again". The second one repeats what the first handed out, so the
  // listing must stop after two requests, with an error instead of a partial success.
  forever.reply = CatalogReply::ok(tagRefs("a"), nullptr, "again");
  forever.times = 0;
  fake.expect(forever);
  auto r = run({"tag", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "the catalog repeated a page token\n");
  EXPECT_EQ(fake.requests().size(), 2u);
}

// A small body that inflates past the response limit, and a header block
// no client should buffer: both end the listing with the limit named.
TEST_F(Hostile, OversizedResponsesAreRefused) {
  // 300 MiB of spaces (valid JSON padding) as about 300 kB of gzip.
  std::string bomb;
  {
    z_stream zs{};
    // Window bits of 15 + 16 make zlib write a gzip wrapper, to match the Content-Encoding sent
    // below.
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string chunk(1 << 20, ' ');
    std::vector<unsigned char> buf(1 << 16);
    for (int i = 0; i < 300; ++i) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      zs.avail_in = static_cast<uInt>(chunk.size());
      // Only the last chunk, index 299, asks for Z_FINISH; doing so sooner would end the stream
      // early.
      const int flush = i == 299 ? Z_FINISH : Z_NO_FLUSH;
      // A full buffer (avail_out of 0) means deflate may have more to give for this chunk, so it
      // is called again. Only the used part, the buffer size less avail_out, is appended.
      do {
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        deflate(&zs, flush);
        bomb.append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  // Less than 1 MiB is sent, so a refusal that names 256 MiB has to come from counting the
  // inflated bytes.
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  CatalogReply gz;
  gz.body = bomb;
  // Not a compressible type, so the server sends the bytes as they are.
  gz.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}};
  fake.expect("GET", "v0/branches", gz);
  auto r = run({"branch", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("response body larger than 256 MiB\n"));
  EXPECT_EQ(r.out, "");

  CatalogReply big = CatalogReply::ok(Json::array());
  // 2 << 20 is 2 MiB in one header value. The body is a plain empty array, so only the headers can
  // cause the refusal.
  big.headers = {{"X-Big", std::string(2 << 20, 'h')}};
  fake.expect("GET", "v0/branches", big);
  r = run({"branch", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("response headers too large\n"));
}

TEST_F(Hostile, ControlCharactersFromTheServiceAreShownNotObeyed) {
  // The name holds a set-title and a clear-screen sequence. In caret form escape becomes ^[ and
  // bell ^G, so a terminal prints them instead of acting on them.
  fake.expect("GET", "v0/tags", CatalogReply::ok(tagRefs("\x1b]0;owned\a\x1b[2Jt")));
  auto r = run({"tag", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Widths are measured on what is shown.
  EXPECT_EQ(r.out, "                    NAME  HASH\n^[]0;owned^G^[[2Jt  h1\n");

  // The bytes c2 9b are UTF-8 for U+009B, a single-character form of escape plus "[". 0x9b is 0x1b
  // with the high bit set, hence M-^[ below.
  fake.expect("POST", "v0/tags", CatalogReply::error(400, "BAD", "no \x1b[1Ahere\xc2\x9b"));
  r = run({"tag", "create", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "no ^[[1AhereM-^[\n");

  // The JSON form is unchanged: a JSON reader sees the service's text.
  fake.expect("POST", "v0/tags", CatalogReply::error(400, "BAD", "esc \x1b here"));
  r = run({"-o", "json", "tag", "create", "x"});
  EXPECT_EQ(r.out, "{\"error\":\"esc \\u001b here\"}\n");
}

TEST_F(Hostile, KeysThatCannotBeAHeaderAreRefusedBeforeAnyRequest) {
  // A line break, a tab and a letter outside ASCII. Sent as it stands, the first would end its
  // header and begin another.
  for (const std::string key : {"k\r\nX-Injected: yes", "k\tx", "clé"}) {
    SCOPED_TRACE(key);
    auto r = run({"tag", "ls"}, {.env = {{"KELDRA_API_KEY", key}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErr + "the API key contains characters that cannot be sent in a request header\n");
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Hostile, AClientTimeoutTooLargeToRepresentIsNoLimit) {
  // The second value is the largest signed 64-bit integer, so arithmetic that scales it up or adds
  // to it would overflow.
  for (const char* t : {"10000000000", "9223372036854775807"}) {
    SCOPED_TRACE(t);
    fake.expect("GET", "v0/tags", CatalogReply::ok(tagRefs("a")));
    auto r = run({"--client-timeout", t, "tag", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Runs keldra through the shell, for redirections the harness does not make.
struct ShellResult {
  int status;
  std::string err;
};
ShellResult shell(const Machine& m, const std::string& args_and_redirections) {
  TempDir tmp;
  const std::string err_file = tmp.path() + "/err";
  // Two shells take part. The outer one changes folder, clears the environment and sends errors to
  // err_file; the inner one gets the single-quoted text and applies the redirections in it. That
  // text must therefore hold no single quote, and file names in it should be absolute because of
  // the cd.
  const std::string cmd = "cd / && env -i HOME='" + m.home().path() +
                          "' PATH=/usr/bin:/bin OTEL_SDK_DISABLED=true sh -c '" + keldraBin() + " " +
                          args_and_redirections + "' 2>" + err_file;
  int rc = std::system(cmd.c_str());
  std::ifstream in(err_file);
  std::stringstream ss;
  ss << in.rdbuf();
  // std::system returns a wait status, decoded here as in Machine::run. For a pipeline it reflects
  // the last command.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc), maskLogTimes(ss.str())};
}

TEST_F(Hostile, LostOutputIsAFailure) {
  // Writes to /dev/full fail with ENOSPC; ">&-" closes descriptor 1, so writes to it fail with
  // EBADF.
  struct Case {
    std::string args, err;
  } cases[] = {
      {"version >/dev/full", "write error: no space left on device\n"},
      {"--help >/dev/full", "write error: no space left on device\n"},
      {"completion bash >/dev/full", "write error: no space left on device\n"},
      {"config get >/dev/full", "write error: no space left on device\n"},
      {"version >&-", "write error: bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = shell(m, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // A reader that goes away early is no error worth a message.
  auto r = shell(m, "completion bash | head -c 1 >/dev/null");
  // The status is not checked because it would be that of head.
  EXPECT_EQ(r.err, "");
}

TEST_F(Hostile, ClosedStandardErrorKeepsErrorsOutOfStandardOutput) {
  TempDir tmp;
  const std::string out_file = tmp.path() + "/out";
  // This inner "2>&-" closes descriptor 2 for keldra alone. The error text then has nowhere to go,
  // and it must not turn up in the output file.
  auto r = shell(m, "tag create \"\" >" + out_file + " 2>&-");
  EXPECT_EQ(r.status, 1);
  std::ifstream in(out_file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "");
}

TEST_F(Hostile, AFileSizeLimitFailsTheWriteAndLeavesNoTemporaryFile) {
  const std::string before = m.config();
  TempDir tmp;
  // The output goes through a pipe: a file written under the limit would be cut too.
  const std::string cmd = "(ulimit -f 0; cd / && env -i HOME='" + m.home().path() + "' PATH=/usr/bin:/bin " +
                          keldraBin() + " config set env dev; echo \"status=$?\") 2>&1 | cat >" + tmp.path() + "/out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string out = tmp.read("out");
  EXPECT_THAT(out, HasSubstr("ERR"));
  // Status 1 means keldra reported the failed write itself; death by a signal would show as more
  // than 128.
  EXPECT_THAT(out, HasSubstr("status=1\n"));
  EXPECT_EQ(m.config(), before);
  for (const auto& entry : std::filesystem::directory_iterator(m.home().path() + "/.keldra")) {
    EXPECT_EQ(entry.path().filename(), "config.yml");
  }
}

TEST_F(Hostile, OddConfigurationFilesGetClearMessages) {
  // 600 brackets exceed the depth limit of 400. The explicit length of 38 carries the second text
  // past its NUL; without it the string would stop at 36 bytes.
  struct Case {
    std::string name, yaml, err;
  } cases[] = {
      {"nested too deep", "profiles: " + std::string(600, '[') + std::string(600, ']') + "\n",
       "failed to load config file: yaml: line 1: exceeded max depth of 400"},
      {"NUL in a value", std::string("profiles:\n  default:\n    api_key: \"k\0x\"\n", 38),
       "failed to load config file: yaml: line 3: control characters are not allowed"},
      {"a key where a map belongs", "profiles:\n  default: kk_secret_key_123\n",
       "failed to load config file: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str into cli.ConfigProfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.config(c.yaml);
    auto r = run({"tag", "ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErr + c.err + "\n");
    // Matters for the third case: the message may name the type of the misplaced value, but not
    // quote it, as it could be a key.
    EXPECT_THAT(r.err, Not(HasSubstr("kk_secret")));
  }
}

TEST_F(Hostile, AnEmptyHomeIsRefused) {
  // HOME is present but empty here, and must count as undefined.
  auto r = run({"config", "set", "env", "dev"}, {.env = {{"HOME", ""}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "failed to load config file: $HOME is not defined\n");
}

TEST_F(Hostile, DebugLinesNeverShowTheUserPartOfAURL) {
  fake.expect("GET", "v0/tags", CatalogReply::ok(tagRefs("a")));
  const std::string base = fake.baseURL();
  const std::string with_user = "http://someone:s3cret@" + base.substr(std::string("http://").size());
  auto r = runDebug({"tag", "ls"}, {.env = {{"KELDRA_CATALOG_ENDPOINT", with_user}}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Shows that a URL was logged at all; without this the check for the absent password could pass
  // on empty output.
  EXPECT_THAT(r.err, HasSubstr("request_url"));
  EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));
}

TEST_F(Hostile, ConfigurationThatIsNotARegularFileIsRefused) {
  const std::string path = m.home().path() + "/.keldra/config.yml";
  std::filesystem::remove(path);
  // Opening a FIFO to read normally blocks until a writer comes, so the file type has to be
  // checked before reading.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto r = run({"tag", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "failed to load config file: " + path + " is not a regular file\n");

  std::filesystem::remove(path);
  // /dev/zero never ends. It is reached through a link, so the check must look at the target,
  // while the message names the link.
  std::filesystem::create_symlink("/dev/zero", path);
  r = run({"tag", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "failed to load config file: " + path + " is not a regular file\n");
}

TEST_F(Hostile, ConfigSetWritesThroughASymbolicLink) {
  // A configuration kept in a dotfiles folder and linked into place.
  TempDir dotfiles;
  dotfiles.write("config.yml", "profiles:\n  default:\n    api_key: k\n", 0600);
  const std::string link = m.home().path() + "/.keldra/config.yml";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(dotfiles.path() + "/config.yml", link);
  auto r = run({"config", "set", "env", "dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Renaming a new file over the link would replace it and leave the dotfiles copy unchanged; this
  // check and the next rule that out.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_THAT(dotfiles.read("config.yml"), HasSubstr("env: dev"));
}

}  // namespace
}  // namespace keldra::e2e
