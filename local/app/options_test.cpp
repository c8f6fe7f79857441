// The command line, the start banner and the data folder of keldra-local.
#include "local/app/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "local/app/banner.h"
#include "local/app/install.h"

namespace keldra::local {
namespace {

// Mixes the two spellings, "--name value" and "--name=value", in one command line, so a value
// taken from the wrong place would upset the options after it.
TEST(OptionsTest, ParsesEveryOptionAndRefusesBadValues) {
  auto o = parseOptions({"--data-dir", "/d", "--listen=0.0.0.0", "--commander-port", "0", "--api-port=9000",
                         "--workers", "4", "--verbose", "--ready-file", "/r"});
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->dataDir, "/d");
  EXPECT_EQ(o->listen, "0.0.0.0");
  EXPECT_EQ(o->commanderPort, 0);
  EXPECT_EQ(o->apiPort, 9000);
  EXPECT_EQ(o->workers, 4);
  EXPECT_TRUE(o->verbose);
  EXPECT_EQ(o->readyFile, "/r");
  auto d = parseOptions({});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->listen, "127.0.0.1");
  // Written as numbers, not constants, so that changing a default fails here and recalls the usage
  // text, which repeats them.
  EXPECT_EQ(d->commanderPort, 2758);
  EXPECT_EQ(d->apiPort, 35432);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The numeric rows sit just outside the limits: 65536 for a port, 0 and 17 for the workers. The
  // last row sets one port only and collides with the other's default.
  const Case cases[] = {
      {{"--api-port", "65536"}, "--api-port: \"65536\" is not a port number (0 to 65535; 0 picks a free port)"},
      {{"--commander-port", "x"}, "--commander-port: \"x\" is not a port number (0 to 65535; 0 picks a free port)"},
      {{"--workers", "0"}, "--workers: \"0\" is not a number from 1 to 16"},
      {{"--workers", "17"}, "--workers: \"17\" is not a number from 1 to 16"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--data-dir="}, "--data-dir: the folder name is empty"},
      {{"--verbose=yes"}, "--verbose takes no value"},
      {{"--nope"}, "unknown option \"--nope\" (see keldra-local --help)"},
      {{"--api-port", "2758"}, "--commander-port and --api-port must differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parseOptions(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(BannerTest, TellsHowToPointKeldraAtTheServiceWithoutShowingTheKey) {
  std::string defaults =
      bannerText({"0.0.3", "127.0.0.1", 2758, 35432, "/home/u/.keldra/local", "/home/u/.keldra/local/api_key"});
  EXPECT_NE(defaults.find("  keldra config set env local\n"), std::string::npos);
  EXPECT_NE(defaults.find("  keldra config set api_key \"$(cat /home/u/.keldra/local/api_key)\"\n"), std::string::npos);
  EXPECT_EQ(defaults.find("KELDRA_API_ENDPOINT"), std::string::npos);
  // Not the default addresses, so the endpoints must be spelled out, with the any-address shown as
  // loopback. The key's path holds a space and an apostrophe to exercise the quoting.
  std::string other = bannerText({"0.0.3", "0.0.0.0", 4000, 4001, "/d", "/it's here/api_key"});
  EXPECT_NE(other.find("  export KELDRA_API_ENDPOINT=http://127.0.0.1:4000\n"), std::string::npos);
  EXPECT_NE(other.find("  export KELDRA_CATALOG_ENDPOINT=http://127.0.0.1:4001/catalog\n"), std::string::npos);
  EXPECT_NE(other.find("  export KELDRA_API_KEY=\"$(cat '/it'\\''s here/api_key')\"\n"), std::string::npos) << other;
  EXPECT_EQ(shellQuote("/plain/path-1.txt"), "/plain/path-1.txt");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  // The shell must see a command substitution as plain text and not run it.
  EXPECT_EQ(shellQuote("$(rm -rf ~)"), "'$(rm -rf ~)'");
}

// Gives each test a fresh folder of its own under /tmp and removes it afterwards.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name over the X's.
    char tmpl[] = "/tmp/kl-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  int mode(const std::string& p) {
    struct stat st {};
    // -1 equals no real mode, so a missing file fails the comparison.
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  std::string dir_;
};

TEST_F(InstallTest, MakesAnOwnerOnlyKeyOnceAndLocksTheFolder) {
  std::string key;
  {
    // The inner block matters: this Install holds the lock, and it must be destroyed before the
    // folder can be opened again below.
    auto in = Install::open(dir_ + "/data");
    ASSERT_TRUE(in.has_value()) << in.error().text();
    key = in->apiKey();
    // The prefix kll_ and 24 random bytes as 48 hex digits.
    EXPECT_EQ(key.size(), 4u + 48u);
    EXPECT_EQ(mode(dir_ + "/data/api_key"), 0600);
    EXPECT_EQ(mode(dir_ + "/data"), 0700);
    // flock() ties the lock to the open file, not to the process, so a second open within this
    // same process is refused too.
    auto second = Install::open(dir_ + "/data");
    ASSERT_FALSE(second.has_value());
    // Takes the path from dir(), since open() resolves links and /tmp may be one.
    EXPECT_EQ(second.error().text(), "another keldra-local is already using " + in->dir());
  }
  // Loosens the file's mode between two starts; the next one must keep the key and narrow the mode
  // again.
  chmod((dir_ + "/data/api_key").c_str(), 0644);
  auto again = Install::open(dir_ + "/data");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->apiKey(), key);
  EXPECT_EQ(mode(dir_ + "/data/api_key"), 0600) << "a key readable by others is made owner-only";
}

}  // namespace
}  // namespace keldra::local
