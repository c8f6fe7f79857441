// Every libcurl function the program calls, as one X-macro list: the shim
// stamps its function table, its loader and its forwarders from it, so adding
// a call to libcurl means adding one line here. Include <curl/curl.h> first.
//
//   FN(return type, name, (parameters), (arguments))
//   VA(return type, name, handle type, option type): a variadic setter or
//     getter that takes exactly one further argument
#pragma once

// Turns one list of libcurl signatures into whatever two macros the caller passes in: each entry
// expands to a call of FN for a fixed signature or VA for a variadic one. The shim expands it for
// its table of function pointers, for the dlsym lookups that fill that table, for the check of
// which pointers stayed null, and for the extern "C" definitions that call through the table. A
// test expands it with a macro that yields +1 to count the entries. Each signature has to match
// the declaration in curl.h, because the forwarders redefine those same functions.
#define KL_CURL_FUNCTIONS(FN, VA)                                                                               \
  FN(CURLcode, curl_global_init, (long flags), (flags))                                                         \
  FN(CURL*, curl_easy_init, (void), ())                                                                         \
  FN(void, curl_easy_cleanup, (CURL * h), (h))                                                                  \
  FN(void, curl_easy_reset, (CURL * h), (h))                                                                    \
  FN(CURLcode, curl_easy_perform, (CURL * h), (h))                                                              \
  FN(const char*, curl_easy_strerror, (CURLcode c), (c))                                                        \
  VA(CURLcode, curl_easy_setopt, CURL*, CURLoption)                                                             \
  VA(CURLcode, curl_easy_getinfo, CURL*, CURLINFO)                                                              \
  FN(void, curl_free, (void* p), (p))                                                                           \
  FN(curl_slist*, curl_slist_append, (curl_slist * l, const char* s), (l, s))                                   \
  FN(void, curl_slist_free_all, (curl_slist * l), (l))                                                          \
  FN(CURLM*, curl_multi_init, (void), ())                                                                       \
  FN(CURLMcode, curl_multi_cleanup, (CURLM * m), (m))                                                           \
  FN(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL * h), (m, h))                                           \
  FN(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL * h), (m, h))                                        \
  FN(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running))                                    \
  FN(CURLMcode, curl_multi_poll, (CURLM * m, curl_waitfd extra[], unsigned n, int timeout_ms, int* ret),        \
     (m, extra, n, timeout_ms, ret))                                                                            \
  FN(CURLMcode, curl_multi_wakeup, (CURLM * m), (m))                                                            \
  FN(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left))                                         \
  FN(const char*, curl_multi_strerror, (CURLMcode c), (c))                                                      \
  VA(CURLMcode, curl_multi_setopt, CURLM*, CURLMoption)                                                         \
  FN(CURLU*, curl_url, (void), ())                                                                              \
  FN(void, curl_url_cleanup, (CURLU * u), (u))                                                                  \
  FN(CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned flags), (u, what, part, flags)) \
  FN(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned flags), (u, what, part, flags))
