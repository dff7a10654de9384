// POSIX backend only: libcurl, loaded when the first HTTP client is made rather than when the
// program starts. The launcher starts the game before it needs HTTP, and libcurl brings some
// thirty libraries with it whose loading would otherwise delay every game start.
#pragma once

#include <curl/curl.h>

#include "platform/error.h"

namespace qvn {

// The libcurl functions the HTTP client uses.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads libcurl and initialises it, once per process, thread-safely. Fails with the loader's
// text when libcurl or one of its functions is missing, or with curl's own init error.
[[nodiscard]] Result<const CurlLibrary*> LoadCurl();

// The loaded library; only valid after LoadCurl() succeeded.
const CurlLibrary& Curl();

}  // namespace qvn
