// The libcurl functions this program calls, forwarded to the library opened
// on first use.
#include <curl/curl.h>

#include <cstdarg>

#include "curl_transport/libcurl.h"
#include "platform/lazy_library.h"

#define QV_LIBCURL_FUNCTIONS(X)                                                                          \
  X(void, curl_easy_cleanup, (CURL * curl), (curl))                                                      \
  X(CURL*, curl_easy_init, (void), ())                                                                   \
  X(void, curl_easy_reset, (CURL * curl), (curl))                                                        \
  X(const char*, curl_easy_strerror, (CURLcode code), (code))                                            \
  X(CURLcode, curl_global_init, (long flags), (flags))                                                   \
  X(CURLMcode, curl_multi_add_handle, (CURLM * multi_handle, CURL* curl_handle), (multi_handle, curl_handle)) \
  X(CURLMcode, curl_multi_cleanup, (CURLM * multi_handle), (multi_handle))                               \
  X(CURLMsg*, curl_multi_info_read, (CURLM * multi_handle, int* msgs_in_queue), (multi_handle, msgs_in_queue)) \
  X(CURLM*, curl_multi_init, (void), ())                                                                 \
  X(CURLMcode, curl_multi_perform, (CURLM * multi_handle, int* running_handles), (multi_handle, running_handles)) \
  X(CURLMcode, curl_multi_poll,                                                                          \
    (CURLM * multi_handle, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret), \
    (multi_handle, extra_fds, extra_nfds, timeout_ms, ret))                                              \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * multi_handle, CURL* curl_handle), (multi_handle, curl_handle)) \
  X(const char*, curl_multi_strerror, (CURLMcode code), (code))                                          \
  X(CURLMcode, curl_multi_wakeup, (CURLM * multi_handle), (multi_handle))                                \
  X(CURLSHcode, curl_share_cleanup, (CURLSH * share), (share))                                           \
  X(CURLSH*, curl_share_init, (void), ())                                                                \
  X(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* data), (list, data))   \
  X(void, curl_slist_free_all, (struct curl_slist * list), (list))

// The three that take one argument of a type the option decides; their
// forwarding definitions are written out below.
#define QV_LIBCURL_OPTION_FUNCTIONS(X) \
  X(CURLcode, curl_easy_setopt, , )    \
  X(CURLcode, curl_easy_getinfo, , )   \
  X(CURLSHcode, curl_share_setopt, , )

#define QV_LIBCURL_ALL_FUNCTIONS(X) QV_LIBCURL_FUNCTIONS(X) QV_LIBCURL_OPTION_FUNCTIONS(X)
QV_LAZY_LIBRARY(libcurl, "libcurl.so.4", QV_LIBCURL_ALL_FUNCTIONS)

namespace {

// What an option of the "function" kind carries; every function pointer is
// passed alike and libcurl reads it back as the type the option names.
using AnyFunction = void (*)();

}  // namespace

extern "C" {

#define QV_LIBCURL_FORWARD(...) QV_LAZY_FORWARD(libcurl, __VA_ARGS__)
QV_LIBCURL_FUNCTIONS(QV_LIBCURL_FORWARD)

// An option's number tells the type of its argument (a long, a pointer, a
// function pointer, a curl_off_t or a blob pointer), so the one argument is
// read as the type it was passed with and handed on as such.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  auto* const set = libcurl.function<decltype(curl_easy_setopt)>(curl_easy_setopt_index);
  std::va_list arguments;
  va_start(arguments, option);
  CURLcode result = CURLE_OK;
  switch (option / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      result = set(curl, option, va_arg(arguments, long));
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      result = set(curl, option, va_arg(arguments, AnyFunction));
      break;
    case CURLOPTTYPE_OFF_T:
      result = set(curl, option, va_arg(arguments, curl_off_t));
      break;
    default:  // CURLOPTTYPE_OBJECTPOINT (strings, lists, data) and CURLOPTTYPE_BLOB
      result = set(curl, option, va_arg(arguments, void*));
      break;
  }
  va_end(arguments);
  return result;
}

// Every piece of information is written through the one pointer given.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  auto* const get = libcurl.function<decltype(curl_easy_getinfo)>(curl_easy_getinfo_index);
  std::va_list arguments;
  va_start(arguments, info);
  void* const out = va_arg(arguments, void*);
  va_end(arguments);
  return get(curl, info, out);
}

CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  auto* const set = libcurl.function<decltype(curl_share_setopt)>(curl_share_setopt_index);
  std::va_list arguments;
  va_start(arguments, option);
  CURLSHcode result = CURLSHE_OK;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:  // a curl_lock_data, passed as an int
      result = set(share, option, va_arg(arguments, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      result = set(share, option, va_arg(arguments, AnyFunction));
      break;
    default:  // CURLSHOPT_USERDATA
      result = set(share, option, va_arg(arguments, void*));
      break;
  }
  va_end(arguments);
  return result;
}

}  // extern "C"

namespace qv::http {

void load_libcurl() { libcurl.load(); }

}  // namespace qv::http
