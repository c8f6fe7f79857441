/*
 * Computes digests through the shim's entry points and compares them with known values, so a lost
 * argument or return value shows up as a wrong digest. Further tests let eight threads race for
 * the first call and make the library fail to load. The order of calls matters, because a resolved
 * function stays resolved for the rest of the process.
 */
#include "lib/sslshim/ssl_shim.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string hex(const unsigned char* p, unsigned n) {
  std::string s;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // EVP_sha256() is an entry point too, so one call here resolves two functions.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return "failed";
  return hex(md, n);
}

// Every test runs in a process of its own (ctest), so each first call below
// is the first call of that function in the process.

TEST(SslShim, FirstCallsCarryEveryArgumentThroughTheLoader) {
  // Has to precede any digest, since the first one opens the library.
  EXPECT_FALSE(lib::ssl_shim::loaded());
  // Six register arguments.
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(lib::ssl_shim::loaded());
  // Seven: the last one on the stack.
  const std::string key = "key", msg = "The quick brown fox jumps over the lazy dog";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &n),
            nullptr);
  EXPECT_EQ(hex(md, n), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // Resolved slots are called directly.
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SslShim, ThreadsRacingForTheFirstCallAllGetTheFunction) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own element of a vector that is already full size, so no lock is
    // needed. The inputs differ in length, 0 to 7, so swapped results would be noticed.
    threads.emplace_back([&got, i] { got[i] = sha256(std::string(i, 'x')); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // Catches "failed", which would pass the comparison below if both calls returned it.
    EXPECT_EQ(got[i].size(), 64u);
    EXPECT_EQ(got[i], sha256(std::string(i, 'x')));
  }
}

TEST(SslShimDeathTest, MissingLibraryStopsTheProgramSayingWhy) {
  // The statement runs in a child process, so neither the replaced library name nor the exit
  // reaches the test itself. The pattern leaves the program's name open but allows just one line
  // of output.
  EXPECT_EXIT(
      {
        lib::ssl_shim::useLibraryForTesting("libkeldra-no-such-ssl.so.3");
        sha256("abc");
      },
      testing::ExitedWithCode(1),
      "^[^\n]*: cannot load OpenSSL: libkeldra-no-such-ssl.so.3: cannot open shared object file: No such file or "
      "directory\n$");
}

}  // namespace
