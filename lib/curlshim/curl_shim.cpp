// libcurl, loaded when first used. Linking libcurl directly makes every start
// of the program load it and its thirty-odd dependencies, although most
// commands never make an HTTP request. These definitions stand in for the
// libcurl functions the program calls and forward to the real library, which
// is opened on the first call. If it cannot be opened, calls fail the way
// libcurl reports a failed initialisation.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Api {
  void* handle = nullptr;
#define KL_CURL_FN(name) decltype(&::name) name = nullptr;
  KL_CURL_FN(curl_global_init)
  KL_CURL_FN(curl_easy_init)
  KL_CURL_FN(curl_easy_cleanup)
  KL_CURL_FN(curl_easy_reset)
  KL_CURL_FN(curl_easy_perform)
  KL_CURL_FN(curl_easy_strerror)
  KL_CURL_FN(curl_free)
  KL_CURL_FN(curl_slist_append)
  KL_CURL_FN(curl_slist_free_all)
  KL_CURL_FN(curl_multi_init)
  KL_CURL_FN(curl_multi_cleanup)
  KL_CURL_FN(curl_multi_add_handle)
  KL_CURL_FN(curl_multi_remove_handle)
  KL_CURL_FN(curl_multi_perform)
  KL_CURL_FN(curl_multi_poll)
  KL_CURL_FN(curl_multi_wakeup)
  KL_CURL_FN(curl_multi_info_read)
  KL_CURL_FN(curl_multi_strerror)
  KL_CURL_FN(curl_url)
  KL_CURL_FN(curl_url_cleanup)
  KL_CURL_FN(curl_url_get)
  KL_CURL_FN(curl_url_set)
#undef KL_CURL_FN
  // The variadic ones take exactly one further argument: a long, a pointer or
  // a curl_off_t, all passed the same way as a 64-bit value on LP64 targets.
  CURLcode (*easy_setopt)(CURL*, CURLoption, void*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, void*) = nullptr;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, void*) = nullptr;
};

static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*),
              "forwarding variadic libcurl options needs an LP64 target");

const Api& api() {
  static Api a;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"libcurl.so.4", "libcurl.so", "libcurl-gnutls.so.4"}) {
      a.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (a.handle) break;
    }
    if (!a.handle) return;
#define KL_CURL_LOAD(name) a.name = reinterpret_cast<decltype(a.name)>(dlsym(a.handle, #name));
    KL_CURL_LOAD(curl_global_init)
    KL_CURL_LOAD(curl_easy_init)
    KL_CURL_LOAD(curl_easy_cleanup)
    KL_CURL_LOAD(curl_easy_reset)
    KL_CURL_LOAD(curl_easy_perform)
    KL_CURL_LOAD(curl_easy_strerror)
    KL_CURL_LOAD(curl_free)
    KL_CURL_LOAD(curl_slist_append)
    KL_CURL_LOAD(curl_slist_free_all)
    KL_CURL_LOAD(curl_multi_init)
    KL_CURL_LOAD(curl_multi_cleanup)
    KL_CURL_LOAD(curl_multi_add_handle)
    KL_CURL_LOAD(curl_multi_remove_handle)
    KL_CURL_LOAD(curl_multi_perform)
    KL_CURL_LOAD(curl_multi_poll)
    KL_CURL_LOAD(curl_multi_wakeup)
    KL_CURL_LOAD(curl_multi_info_read)
    KL_CURL_LOAD(curl_multi_strerror)
    KL_CURL_LOAD(curl_url)
    KL_CURL_LOAD(curl_url_cleanup)
    KL_CURL_LOAD(curl_url_get)
    KL_CURL_LOAD(curl_url_set)
#undef KL_CURL_LOAD
    a.easy_setopt = reinterpret_cast<decltype(a.easy_setopt)>(dlsym(a.handle, "curl_easy_setopt"));
    a.easy_getinfo = reinterpret_cast<decltype(a.easy_getinfo)>(dlsym(a.handle, "curl_easy_getinfo"));
    a.multi_setopt = reinterpret_cast<decltype(a.multi_setopt)>(dlsym(a.handle, "curl_multi_setopt"));
  });
  return a;
}

void* oneArg(va_list ap) { return va_arg(ap, void*); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return api().curl_global_init ? api().curl_global_init(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init(void) { return api().curl_easy_init ? api().curl_easy_init() : nullptr; }
void curl_easy_cleanup(CURL* h) {
  if (api().curl_easy_cleanup) api().curl_easy_cleanup(h);
}
void curl_easy_reset(CURL* h) {
  if (api().curl_easy_reset) api().curl_easy_reset(h);
}
CURLcode curl_easy_perform(CURL* h) { return api().curl_easy_perform ? api().curl_easy_perform(h) : CURLE_FAILED_INIT; }
const char* curl_easy_strerror(CURLcode c) {
  return api().curl_easy_strerror ? api().curl_easy_strerror(c) : "libcurl could not be loaded";
}
void curl_free(void* p) {
  if (api().curl_free) api().curl_free(p);
}
struct curl_slist* curl_slist_append(struct curl_slist* l, const char* s) {
  return api().curl_slist_append ? api().curl_slist_append(l, s) : nullptr;
}
void curl_slist_free_all(struct curl_slist* l) {
  if (api().curl_slist_free_all) api().curl_slist_free_all(l);
}
CURLM* curl_multi_init(void) { return api().curl_multi_init ? api().curl_multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* m) {
  return api().curl_multi_cleanup ? api().curl_multi_cleanup(m) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return api().curl_multi_add_handle ? api().curl_multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return api().curl_multi_remove_handle ? api().curl_multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return api().curl_multi_perform ? api().curl_multi_perform(m, running) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return api().curl_multi_poll ? api().curl_multi_poll(m, extra, n, timeout_ms, ret) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_wakeup(CURLM* m) {
  return api().curl_multi_wakeup ? api().curl_multi_wakeup(m) : CURLM_BAD_HANDLE;
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return api().curl_multi_info_read ? api().curl_multi_info_read(m, left) : nullptr;
}
const char* curl_multi_strerror(CURLMcode c) {
  return api().curl_multi_strerror ? api().curl_multi_strerror(c) : "libcurl could not be loaded";
}
CURLU* curl_url(void) { return api().curl_url ? api().curl_url() : nullptr; }
void curl_url_cleanup(CURLU* u) {
  if (api().curl_url_cleanup) api().curl_url_cleanup(u);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return api().curl_url_get ? api().curl_url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return api().curl_url_set ? api().curl_url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* arg = oneArg(ap);
  va_end(ap);
  return api().easy_setopt ? api().easy_setopt(h, option, arg) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* arg = oneArg(ap);
  va_end(ap);
  return api().easy_getinfo ? api().easy_getinfo(h, info, arg) : CURLE_FAILED_INIT;
}
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* arg = oneArg(ap);
  va_end(ap);
  return api().multi_setopt ? api().multi_setopt(m, option, arg) : CURLM_BAD_HANDLE;
}

}  // extern "C"
