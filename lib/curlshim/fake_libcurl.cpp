// A stand-in libcurl for the shim's tests: a few functions, each answering
// something the real library never would, and curl_multi_wakeup left out as
// libcurl before 7.68 leaves it out.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#undef curl_easy_setopt
#undef curl_easy_getinfo

#include <cstdarg>

namespace {
int easy_handle;
int multi_handle;
}  // namespace

extern "C" {

CURL* curl_easy_init(void) { return &easy_handle; }
CURLM* curl_multi_init(void) { return &multi_handle; }
const char* curl_easy_strerror(CURLcode) { return "fake libcurl"; }
CURLMcode curl_multi_perform(CURLM*, int* running) {
  *running = 3;
  return CURLM_OK;
}
// Answers with the option's value, so a test sees the value went through.
CURLcode curl_easy_setopt(CURL*, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const long v = va_arg(ap, long);
  va_end(ap);
  return static_cast<CURLcode>(v);
}
// Writes 7 through the pointer it is given.
CURLcode curl_easy_getinfo(CURL*, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  long* out = va_arg(ap, long*);
  va_end(ap);
  *out = 7;
  return CURLE_OK;
}

}  // extern "C"
