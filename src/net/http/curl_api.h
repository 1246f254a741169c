// libcurl's functions, from the library opened at the first request (see
// base/shared_library.h): only commands that talk HTTP load libcurl and
// the libraries it needs.
#pragma once

#include <curl/curl.h>

#include <type_traits>

#include "base/error.h"

namespace tarvik::net::http {

// The functions used, each as `curl_<name>`.
#define TARVIK_CURL_FUNCTIONS(X)                                                        \
  X(global_init) X(easy_init) X(easy_reset) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) \
  X(easy_perform) X(easy_strerror) X(slist_append) X(slist_free_all)

struct CurlApi {
#define TARVIK_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TARVIK_CURL_FUNCTIONS(TARVIK_CURL_MEMBER)
#undef TARVIK_CURL_MEMBER
};

// Opens libcurl and runs its global set-up, once per process; the error
// (the same every call) when the library cannot be loaded.
[[nodiscard]] base::Status loadCurl();

// The functions; only once loadCurl() has succeeded.
[[nodiscard]] const CurlApi& curl();

// curl_easy_setopt with the value's type held to the three that libcurl
// reads (a long, a curl_off_t or a pointer): a plain int would be read as
// a long from a register whose upper half is undefined.
template <class T>
CURLcode setopt(CURL* handle, CURLoption option, T value) {
  static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> ||
                    std::is_pointer_v<T> || std::is_null_pointer_v<T>,
                "a libcurl option takes a long, a curl_off_t or a pointer");
  return curl().easy_setopt(handle, option, value);
}

}  // namespace tarvik::net::http
