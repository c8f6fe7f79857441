// The libcurl shim against the system's libcurl, a stand-in that lacks most
// functions (fake_libcurl.cpp), and no library at all: calls forward with
// their arguments intact, and a missing library or function fails softly.
#include "lib/curlshim/curl_shim.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "lib/base/context.h"
#include "lib/curlshim/curl_functions.h"
#include "lib/http/http.h"

namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

class CurlShim : public ::testing::Test {
 protected:
  void TearDown() override { lib::curlshim::reopenForTesting(lib::curlshim::kLibraries); }
  static void use(const char* library) {
    const std::array<const char*, 1> names = {library};
    lib::curlshim::reopenForTesting(names);
  }
};

// The list names only functions the system's libcurl has, and their
// signatures agree with its header (or the shim would not compile).
TEST_F(CurlShim, SystemLibraryHasEveryListedFunction) {
  lib::curlshim::reopenForTesting(lib::curlshim::kLibraries);
  EXPECT_THAT(lib::curlshim::missingFunctions(), IsEmpty());
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  curl_easy_cleanup(h);
}

TEST_F(CurlShim, PresentFunctionsForwardAndMissingOnesFailSoftly) {
  use(KL_FAKE_LIBCURL);
  const auto missing = lib::curlshim::missingFunctions();
  EXPECT_THAT(missing, Contains("curl_multi_wakeup"));
  EXPECT_THAT(missing, Contains("curl_global_init"));
  EXPECT_THAT(missing, Not(Contains("curl_easy_init")));
  EXPECT_THAT(missing, Not(Contains("curl_easy_setopt")));

  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "fake libcurl");
  // The variadic ones pass their one further argument through: a value...
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 42L), 42);
  // ...and a pointer.
  long code = 0;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 7);
  CURLM* m = curl_multi_init();
  int running = 0;
  EXPECT_EQ(curl_multi_perform(m, &running), CURLM_OK);
  EXPECT_EQ(running, 3);

  // What the stand-in lacks answers as a failed libcurl would.
  EXPECT_EQ(curl_multi_wakeup(m), CURLM_BAD_HANDLE);
  EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_perform(h), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L), CURLM_BAD_HANDLE);
  curl_multi_cleanup(m);
  curl_easy_cleanup(h);
}

TEST_F(CurlShim, WithoutTheLibraryEveryCallFailsSoftly) {
  use("/nonexistent/libcurl.so.4");
#define KL_COUNT(...) +1
  constexpr int kListed = 0 KL_CURL_FUNCTIONS(KL_COUNT, KL_COUNT);
#undef KL_COUNT
  EXPECT_THAT(lib::curlshim::missingFunctions(), SizeIs(kListed));

  EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_init(), nullptr);
  EXPECT_EQ(curl_multi_init(), nullptr);
  EXPECT_EQ(curl_url(), nullptr);
  EXPECT_EQ(curl_slist_append(nullptr, "a: b"), nullptr);
  EXPECT_EQ(curl_easy_perform(nullptr), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_TIMEOUT_MS, 1L), CURLE_FAILED_INIT);
  long code = 0;
  EXPECT_EQ(curl_easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &code), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_multi_wakeup(nullptr), CURLM_BAD_HANDLE);
  EXPECT_EQ(curl_multi_setopt(nullptr, CURLMOPT_MAXCONNECTS, 1L), CURLM_BAD_HANDLE);
  EXPECT_EQ(curl_url_set(nullptr, CURLUPART_URL, "http://x/", 0), CURLUE_OUT_OF_MEMORY);
  EXPECT_EQ(curl_multi_info_read(nullptr, nullptr), nullptr);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "libcurl could not be loaded");
  EXPECT_STREQ(curl_multi_strerror(CURLM_OK), "libcurl could not be loaded");
  curl_easy_cleanup(nullptr);
  curl_slist_free_all(nullptr);
  curl_free(nullptr);

  // An HTTP request then fails as an error value, never a crash.
  lib::http::Request req;
  req.url = "http://127.0.0.1:1/";
  auto resp = lib::http::send(lib::Context::background(), req);
  EXPECT_FALSE(resp.has_value());
}

}  // namespace
