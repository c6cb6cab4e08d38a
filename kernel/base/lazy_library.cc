/*
 * Opens a shared library on the first Load that succeeds and keeps it open. Load tests an atomic
 * flag without locking, then again under mu_, so threads arriving together wait while one opens.
 * The file-local open runs dlopen and the caller's bind, which can resolve names through Symbols;
 * if either fails the flag stays unset and a later Load retries.
 */
#include "base/lazy_library.h"

#include <dlfcn.h>

#include <utility>

namespace norvel {

namespace {

// By absolute path only: a search path (LD_LIBRARY_PATH, say) is the
// environment's to set, and the kernel holds keys.
Error open(const std::string& file, const LazyLibrary::Bind& bind) {
  if (file.empty() || file[0] != '/') return Error::New("no absolute path for " + file);
  // Clears any earlier error, so the text read below belongs to this dlopen.
  dlerror();
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return Error::New(why ? why : "dlopen " + file + " failed");
  }
  if (Error e = bind(h, file)) {
    dlclose(h);
    return e;
  }
  return Error();
}

}  // namespace

void* LazyLibrary::Symbols::lookup(const char* name) {
  void* p = dlsym(handle_, name);
  if (!p) missing_ += std::string(missing_.empty() ? "" : ", ") + name;
  return p;
}

Error LazyLibrary::Symbols::Missing(const std::string& file) const {
  if (missing_.empty()) return Error();
  return Error::New(file + " lacks " + missing_);
}

LazyLibrary::LazyLibrary(std::string file, Bind bind) : file_(std::move(file)), bind_(std::move(bind)) {}

Error LazyLibrary::Load() {
  if (loaded_.load(std::memory_order_acquire)) return Error();
  Hooks hooks;
  {
    // Copied so that the hooks run without hooksMu_ held.
    MutexLock g(hooksMu_);
    hooks = hooks_;
  }
  if (hooks.entered) hooks.entered();
  MutexLock g(mu_);
  if (loaded_.load(std::memory_order_relaxed)) return Error();
  if (hooks.loading) hooks.loading();
  if (Error e = open(hooks.library.empty() ? file_ : hooks.library, bind_)) return e;
  loads_++;
  // Set last, with release: a thread that sees true through an acquire load also sees what bind
  // wrote.
  loaded_.store(true, std::memory_order_release);
  return Error();
}

void LazyLibrary::SetHooks(Hooks hooks) {
  MutexLock g(hooksMu_);
  hooks_ = std::move(hooks);
}

int LazyLibrary::Loads() {
  MutexLock g(mu_);
  return loads_;
}

}  // namespace norvel
