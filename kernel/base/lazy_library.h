// A shared library opened on first use rather than at start: a library that
// most runs never need (the script engine, the HTTP transport) then costs
// them no start-up time, memory or mappings.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace norvel {

class LazyLibrary {
 public:
  // Resolves what the caller needs from the opened handle (dlsym) and readies
  // the library; an error closes the handle and fails the load.
  using Bind = std::function<Error(void* handle, const std::string& file)>;

  // How a Bind looks up its entry points: each Find fills its slot (null when
  // the library lacks it), and Missing then names every one it lacked.
  class Symbols {
   public:
    explicit Symbols(void* handle) : handle_(handle) {}
    template <class Fn>
    void Find(Fn& slot, const char* name) {
      slot = reinterpret_cast<Fn>(lookup(name));
    }
    // "<file> lacks a, b", or no error when nothing was missing.
    Error Missing(const std::string& file) const;

   private:
    void* lookup(const char* name);

    void* handle_;
    std::string missing_;
  };

  // Test seams. library replaces the file when not empty; entered runs in
  // every Load that finds the library not loaded yet, before it waits;
  // loading runs in the one Load that opens the library, before it does.
  struct Hooks {
    std::string library;
    std::function<void()> entered;
    std::function<void()> loading;
  };

  // file is an absolute path.
  LazyLibrary(std::string file, Bind bind);

  // Opens the library once; later calls return at once, and callers that
  // arrive during the first load wait for it. A failure is returned to each
  // of its callers and the next call tries again. The handle stays open for
  // the life of the process.
  Error Load();
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }

  void SetHooks(Hooks hooks);
  // How many times the library was opened successfully.
  int Loads();

 private:
  const std::string file_;
  const Bind bind_;
  Mutex mu_;  // held through a load
  std::atomic<bool> loaded_{false};
  int loads_ GUARDED_BY(mu_) = 0;
  Mutex hooksMu_;
  Hooks hooks_ GUARDED_BY(hooksMu_);
};

}  // namespace norvel
