// libcurl, loaded when first used. Linking libcurl directly makes every start
// of the program load it and its thirty-odd dependencies, although most
// commands never make an HTTP request. These definitions stand in for the
// libcurl functions the program calls (curl_functions.h) and forward to the
// real library, which is opened on the first call.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <forward_list>
#include <mutex>
#include <type_traits>

#include "lib/curlshim/curl_functions.h"
#include "lib/curlshim/curl_shim.h"

namespace lib::curlshim {
namespace {

// The variadic functions take exactly one further argument: a long, a
// pointer or a curl_off_t, all passed the same way as a 64-bit value on LP64
// targets, so they are forwarded as a pointer.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*),
              "forwarding variadic libcurl options needs an LP64 target");

struct Api {
#define KL_CURL_SLOT(R, name, params, args) decltype(&::name) name = nullptr;
#define KL_CURL_SLOT_VA(R, name, H, O) R (*name)(H, O, void*) = nullptr;
  KL_CURL_FUNCTIONS(KL_CURL_SLOT, KL_CURL_SLOT_VA)
#undef KL_CURL_SLOT
#undef KL_CURL_SLOT_VA
};

Api openFirst(std::span<const char* const> libraries) {
  Api a;
  void* handle = nullptr;
  for (const char* name : libraries) {
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
  }
  if (!handle) return a;
#define KL_CURL_LOAD(R, name, ...) a.name = reinterpret_cast<decltype(a.name)>(dlsym(handle, #name));
  KL_CURL_FUNCTIONS(KL_CURL_LOAD, KL_CURL_LOAD)
#undef KL_CURL_LOAD
  return a;
}

// Every table ever opened, never freed: another thread may still be calling
// through one that a test replaced, and requests may run during exit.
std::forward_list<Api>& tables() {
  static auto* all = new std::forward_list<Api>;
  return *all;
}
std::mutex tables_mu;
std::atomic<const Api*> current{nullptr};

const Api& api() {
  if (const Api* a = current.load(std::memory_order_acquire)) return *a;
  std::lock_guard lock(tables_mu);
  if (const Api* a = current.load(std::memory_order_relaxed)) return *a;
  tables().push_front(openFirst(kLibraries));
  current.store(&tables().front(), std::memory_order_release);
  return tables().front();
}

// What a call answers when libcurl or the function is missing: the failure
// libcurl itself would report, so callers take their usual error path.
template <class R>
R unavailable() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, CURLcode>) {
    return CURLE_FAILED_INIT;
  } else if constexpr (std::is_same_v<R, CURLMcode>) {
    return CURLM_BAD_HANDLE;
  } else if constexpr (std::is_same_v<R, CURLUcode>) {
    return CURLUE_OUT_OF_MEMORY;
  } else if constexpr (std::is_same_v<R, const char*>) {
    return "libcurl could not be loaded";
  } else {
    static_assert(std::is_pointer_v<R>, "no failure value for this libcurl return type");
    return nullptr;
  }
}

}  // namespace

std::vector<std::string_view> missingFunctions() {
  const Api& a = api();
  std::vector<std::string_view> missing;
#define KL_CURL_CHECK(R, name, ...) \
  if (!a.name) missing.push_back(#name);
  KL_CURL_FUNCTIONS(KL_CURL_CHECK, KL_CURL_CHECK)
#undef KL_CURL_CHECK
  return missing;
}

void reopenForTesting(std::span<const char* const> libraries) {
  std::lock_guard lock(tables_mu);
  tables().push_front(openFirst(libraries));
  current.store(&tables().front(), std::memory_order_release);
}

}  // namespace lib::curlshim

extern "C" {

#define KL_CURL_FORWARD(R, name, params, args)           \
  R name params {                                        \
    const auto f = lib::curlshim::api().name;            \
    return f ? f args : lib::curlshim::unavailable<R>(); \
  }
#define KL_CURL_FORWARD_VA(R, name, H, O)                           \
  R name(H h, O option, ...) {                                      \
    va_list ap;                                                     \
    va_start(ap, option);                                           \
    void* arg = va_arg(ap, void*);                                  \
    va_end(ap);                                                     \
    const auto f = lib::curlshim::api().name;                       \
    return f ? f(h, option, arg) : lib::curlshim::unavailable<R>(); \
  }
KL_CURL_FUNCTIONS(KL_CURL_FORWARD, KL_CURL_FORWARD_VA)
#undef KL_CURL_FORWARD
#undef KL_CURL_FORWARD_VA

}  // extern "C"
