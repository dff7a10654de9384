// POSIX backend: libcurl through dlopen, resolved once.
#include "platform/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace qvn {
namespace {

// Opens libcurl at run time, looks up the functions the HTTP client uses, and keeps the table
// beside an error text that doubles as the status: empty means usable. Load runs once, through
// Instance, and its outcome is kept, so a failed load is not tried again. LoadCurl turns the text
// into a Result, while Curl returns the table without looking at it.
struct Loaded {
  CurlLibrary library{};
  std::string error;
};

template <typename F>
bool Resolve(void* handle, const char* name, F& function, std::string& error) {
  function = reinterpret_cast<F>(::dlsym(handle, name));
  // Keeps only the first missing name, so Load can ignore the return values and test the text once
  // at the end.
  if (function == nullptr && error.empty()) error = std::string("libcurl lacks ") + name;
  return function != nullptr;
}

Loaded Load() {
  Loaded loaded;
  // Kept loaded for the life of the process: handles made from it may live until exit.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    loaded.error = std::string("load libcurl: ") + (reason != nullptr ? reason : "not found");
    return loaded;
  }
  CurlLibrary& c = loaded.library;
  std::string& e = loaded.error;
  Resolve(handle, "curl_global_init", c.global_init, e);
  Resolve(handle, "curl_easy_init", c.easy_init, e);
  Resolve(handle, "curl_easy_cleanup", c.easy_cleanup, e);
  Resolve(handle, "curl_easy_setopt", c.easy_setopt, e);
  Resolve(handle, "curl_easy_getinfo", c.easy_getinfo, e);
  Resolve(handle, "curl_easy_pause", c.easy_pause, e);
  Resolve(handle, "curl_easy_strerror", c.easy_strerror, e);
  Resolve(handle, "curl_multi_init", c.multi_init, e);
  Resolve(handle, "curl_multi_cleanup", c.multi_cleanup, e);
  Resolve(handle, "curl_multi_add_handle", c.multi_add_handle, e);
  Resolve(handle, "curl_multi_remove_handle", c.multi_remove_handle, e);
  Resolve(handle, "curl_multi_perform", c.multi_perform, e);
  Resolve(handle, "curl_multi_poll", c.multi_poll, e);
  Resolve(handle, "curl_multi_wakeup", c.multi_wakeup, e);
  Resolve(handle, "curl_multi_info_read", c.multi_info_read, e);
  Resolve(handle, "curl_multi_strerror", c.multi_strerror, e);
  Resolve(handle, "curl_slist_append", c.slist_append, e);
  Resolve(handle, "curl_slist_free_all", c.slist_free_all, e);
  // Must come before the init call: global_init, or the easy_strerror that would explain its
  // failure, may be null here.
  if (!e.empty()) return loaded;
  // Thread-safe in the libcurl versions this build accepts (7.84 and later).
  if (CURLcode code = c.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    e = std::string("curl init: ") + c.easy_strerror(code);
  }
  return loaded;
}

const Loaded& Instance() {
  // Concurrent first callers wait for this one initialisation. The object never moves afterwards,
  // so the pointer LoadCurl returns stays valid until static destruction.
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

Result<const CurlLibrary*> LoadCurl() {
  const Loaded& loaded = Instance();
  if (!loaded.error.empty()) return Fail(loaded.error);
  return &loaded.library;
}

const CurlLibrary& Curl() { return Instance().library; }

}  // namespace qvn
