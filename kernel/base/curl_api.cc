#define NORVEL_CURL_UNREDIRECTED
#include "base/curl_api.h"

#include <string>

#include "base/http_loading.h"
#include "base/lazy_library.h"

#ifndef NORVEL_CURL_LIBRARY
#error "NORVEL_CURL_LIBRARY names libcurl's shared library"
#endif

namespace norvel::http {

namespace curl {

Api api;

namespace {

Error bind(void* h, const std::string& file) {
  Api table;
  LazyLibrary::Symbols symbols(h);
#define NORVEL_CURL_FIND(name) symbols.Find(table.name, #name);
  NORVEL_CURL_ENTRIES(NORVEL_CURL_FIND)
#undef NORVEL_CURL_FIND
  if (Error e = symbols.Missing(file)) return e;
  // Once, before any other call, and under the load's lock: curl's global
  // set-up is not safe to run beside other threads' calls.
  if (CURLcode c = table.curl_global_init(CURL_GLOBAL_ALL); c != CURLE_OK) {
    return Error::New(file + ": " + table.curl_easy_strerror(c));
  }
  api = table;
  return Error();
}

LazyLibrary& library() {
  // Never destroyed: requests may still run during exit.
  static LazyLibrary* l = new LazyLibrary(NORVEL_CURL_LIBRARY, bind);
  return *l;
}

}  // namespace

Error Load() {
  if (Error e = library().Load()) return Error::New("http: cannot load libcurl: " + e.Message());
  return Error();
}

bool Loaded() { return library().Loaded(); }

}  // namespace curl

bool TransportLoaded() { return curl::Loaded(); }

int TransportLoads() { return curl::library().Loads(); }

void SetTransportHooksForTesting(TransportHooks hooks) {
  curl::library().SetHooks(std::move(hooks));
}

}  // namespace norvel::http
