// The libcurl functions the HTTP client calls, reached through a table that
// LoadCurl fills once the library is opened: a process that never sends an
// HTTP request never maps libcurl or the two dozen libraries it brings.
// Only http.cc and curl_api.cc include this.
#pragma once

// The argument checks are macros named like the functions, which the
// redirection below replaces.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#undef curl_easy_getinfo
#undef curl_easy_setopt
#undef curl_multi_setopt
#undef curl_share_setopt

#include "base/error.h"

#define NORVEL_CURL_ENTRIES(X) \
  X(curl_easy_cleanup)         \
  X(curl_easy_getinfo)         \
  X(curl_easy_init)            \
  X(curl_easy_reset)           \
  X(curl_easy_setopt)          \
  X(curl_easy_strerror)        \
  X(curl_global_init)          \
  X(curl_mime_addpart)         \
  X(curl_mime_data)            \
  X(curl_mime_filename)        \
  X(curl_mime_free)            \
  X(curl_mime_init)            \
  X(curl_mime_name)            \
  X(curl_mime_type)            \
  X(curl_multi_add_handle)     \
  X(curl_multi_cleanup)        \
  X(curl_multi_info_read)      \
  X(curl_multi_init)           \
  X(curl_multi_perform)        \
  X(curl_multi_poll)           \
  X(curl_multi_remove_handle)  \
  X(curl_multi_wakeup)         \
  X(curl_share_init)           \
  X(curl_share_setopt)         \
  X(curl_slist_append)         \
  X(curl_slist_free_all)

namespace norvel::http::curl {

struct Api {
#define NORVEL_CURL_SLOT(name) decltype(&::name) name = nullptr;
  NORVEL_CURL_ENTRIES(NORVEL_CURL_SLOT)
#undef NORVEL_CURL_SLOT
};

// Filled before Load first succeeds; read only after that.
extern Api api;

// Opens and initialises libcurl once per process; callers that arrive
// during the first load wait for it, and a failure is returned to each of
// them (the next call tries again).
Error Load();
bool Loaded();

}  // namespace norvel::http::curl

// curl_api.cc, which fills the table, names the library's own symbols.
#ifndef NORVEL_CURL_UNREDIRECTED
#define NORVEL_CURL_REDIRECT(name) (::norvel::http::curl::api.name)
#define curl_easy_cleanup NORVEL_CURL_REDIRECT(curl_easy_cleanup)
#define curl_easy_getinfo NORVEL_CURL_REDIRECT(curl_easy_getinfo)
#define curl_easy_init NORVEL_CURL_REDIRECT(curl_easy_init)
#define curl_easy_reset NORVEL_CURL_REDIRECT(curl_easy_reset)
#define curl_easy_setopt NORVEL_CURL_REDIRECT(curl_easy_setopt)
#define curl_easy_strerror NORVEL_CURL_REDIRECT(curl_easy_strerror)
#define curl_global_init NORVEL_CURL_REDIRECT(curl_global_init)
#define curl_mime_addpart NORVEL_CURL_REDIRECT(curl_mime_addpart)
#define curl_mime_data NORVEL_CURL_REDIRECT(curl_mime_data)
#define curl_mime_filename NORVEL_CURL_REDIRECT(curl_mime_filename)
#define curl_mime_free NORVEL_CURL_REDIRECT(curl_mime_free)
#define curl_mime_init NORVEL_CURL_REDIRECT(curl_mime_init)
#define curl_mime_name NORVEL_CURL_REDIRECT(curl_mime_name)
#define curl_mime_type NORVEL_CURL_REDIRECT(curl_mime_type)
#define curl_multi_add_handle NORVEL_CURL_REDIRECT(curl_multi_add_handle)
#define curl_multi_cleanup NORVEL_CURL_REDIRECT(curl_multi_cleanup)
#define curl_multi_info_read NORVEL_CURL_REDIRECT(curl_multi_info_read)
#define curl_multi_init NORVEL_CURL_REDIRECT(curl_multi_init)
#define curl_multi_perform NORVEL_CURL_REDIRECT(curl_multi_perform)
#define curl_multi_poll NORVEL_CURL_REDIRECT(curl_multi_poll)
#define curl_multi_remove_handle NORVEL_CURL_REDIRECT(curl_multi_remove_handle)
#define curl_multi_wakeup NORVEL_CURL_REDIRECT(curl_multi_wakeup)
#define curl_share_init NORVEL_CURL_REDIRECT(curl_share_init)
#define curl_share_setopt NORVEL_CURL_REDIRECT(curl_share_setopt)
#define curl_slist_append NORVEL_CURL_REDIRECT(curl_slist_append)
#define curl_slist_free_all NORVEL_CURL_REDIRECT(curl_slist_free_all)
#endif
