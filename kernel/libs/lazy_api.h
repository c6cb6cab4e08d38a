// A library's functions reached through a table that is filled when the
// library is first opened: a process that never needs the library never
// maps it. Each library's header here lists its functions once and
// redirects their names to the table; include it instead of the library's
// own header.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/lazy_library.h"

// A table's slot, typed like the function it holds, and the visit of each
// slot with the function's name.
#define NORVEL_LIB_SLOT(name) decltype(&::name) name = nullptr;
#define NORVEL_LIB_VISIT(name) f(#name, name);
// The body of a table struct for an X-macro list of function names.
#define NORVEL_LIB_TABLE(ENTRIES) \
  ENTRIES(NORVEL_LIB_SLOT)        \
  template <typename F>           \
  void Each(F&& f) {              \
    ENTRIES(NORVEL_LIB_VISIT)     \
  }

namespace norvel::libs {

// The error of a failed load, naming the library.
Error LoadFailed(std::string_view library, const Error& why);

template <typename Api>
class LazyApi {
 public:
  // file is an absolute path; name is how errors call the library.
  LazyApi(std::string name, std::string file)
      : name_(std::move(name)),
        library_(std::move(file), [this](void* h, const std::string& f) { return bind(h, f); }) {}

  // Opens the library once; later calls return at once. A failure is
  // returned to each caller and the next call tries again.
  Error Load() {
    if (Error e = library_.Load()) return LoadFailed(name_, e);
    return Error();
  }
  LazyLibrary& Library() { return library_; }

  // Filled before Load first succeeds; read only after that.
  Api api;

 private:
  Error bind(void* h, const std::string& file) {
    Api table;
    LazyLibrary::Symbols symbols(h);
    table.Each([&](const char* name, auto& slot) { symbols.Find(slot, name); });
    NORVEL_RETURN_IF_ERROR(symbols.Missing(file));
    api = table;
    return Error();
  }

  const std::string name_;
  LazyLibrary library_;
};

}  // namespace norvel::libs
