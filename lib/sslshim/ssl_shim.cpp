// OpenSSL, loaded when first used. Linked from its static archives, its
// relocated tables and initialisers cost every start of the program (about a
// hundred page faults), although only TLS connections and secrets use it.
// The entry points in ssl_shim_x86_64.S stand in for the functions in
// ssl_symbols.h; the first call of each resolves it here. The shared library
// is the one libcurl loads, so the process holds a single OpenSSL.
#include "lib/sslshim/ssl_shim.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

extern "C" void* kl_ssl_table[];

namespace {

constexpr char kNames[] =
#define KL_SSL_FN(name) #name "\0"
#include "lib/sslshim/ssl_symbols.h"
#undef KL_SSL_FN
    ;

constexpr std::size_t kCount = 0
#define KL_SSL_FN(name) +1
#include "lib/sslshim/ssl_symbols.h"
#undef KL_SSL_FN
    ;

const char* gLibrary = lib::ssl_shim::kLibrary;
std::atomic<void*> gHandle{nullptr};
std::once_flag gOnce;

const char* nameAt(unsigned index) {
  const char* p = kNames;
  for (unsigned i = 0; i < index; ++i) p += std::strlen(p) + 1;
  return p;
}

// Called where a function must run and cannot report a failure: nothing can
// go on without the library, as when the dynamic loader misses one.
[[noreturn]] void fail(const std::string& what) {
  std::string line = std::string(program_invocation_short_name) + ": " + what + "\n";
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(1);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* kl_ssl_resolve(unsigned index) {
  std::call_once(gOnce, [] {
    gHandle = ::dlopen(gLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!gHandle.load()) {
      const char* why = ::dlerror();
      fail(std::string("cannot load OpenSSL: ") + (why ? why : gLibrary));
    }
  });
  if (index >= kCount) fail("OpenSSL entry out of range");
  // Two threads may both look a slot up; they store the same address.
  void* fn = ::dlsym(gHandle.load(), nameAt(index));
  if (!fn) fail(std::string("OpenSSL (") + gLibrary + ") has no function " + nameAt(index));
  __atomic_store_n(&kl_ssl_table[index], fn, __ATOMIC_RELEASE);
  return fn;
}

namespace lib::ssl_shim {

void useLibraryForTesting(const char* name) { gLibrary = name; }

bool loaded() { return gHandle.load() != nullptr; }

}  // namespace lib::ssl_shim
