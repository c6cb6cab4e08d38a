/*
 * Keeps a single process-wide LazyLibrary for the engine and copies the function pointers found in
 * it into jsc::api. The define has to precede the includes, or the redirecting macros of jsc_api.h
 * would rewrite the member names in bind.
 */
#define NORVEL_JSC_UNREDIRECTED
#include "codemode/engine.h"

#include <string>

#include "base/lazy_library.h"
#include "codemode/jsc.h"
#include "i18n/i18n.h"

#ifndef NORVEL_JSC_LIBRARY
#error "NORVEL_JSC_LIBRARY names the engine's shared library"
#endif

namespace norvel::codemode {

namespace jsc {
Api api;
}  // namespace jsc

namespace {

Error bind(void* h, const std::string& file) {
  jsc::Api table;
  LazyLibrary::Symbols symbols(h);
#define NORVEL_JSC_FIND(name) symbols.Find(table.name, #name);
  NORVEL_JSC_ENTRIES(NORVEL_JSC_FIND)
#undef NORVEL_JSC_FIND
  if (Error e = symbols.Missing(file)) return e;
  // Published only when no symbol is missing, so a failed attempt leaves the shared table as it
  // was.
  jsc::api = table;
  return Error();
}

LazyLibrary& library() {
  static LazyLibrary* l = new LazyLibrary(NORVEL_JSC_LIBRARY, bind);
  return *l;
}

}  // namespace

Error LoadEngine() {
  if (Error e = library().Load()) return i18n::E("脚本引擎无法载入：{error}", {"error", e.Message()});
  return Error();
}

bool EngineLoaded() { return library().Loaded(); }

void SetEngineHooks(EngineHooks hooks) {
  library().SetHooks(std::move(hooks));
}

int EngineLoads() { return library().Loads(); }

}  // namespace norvel::codemode
