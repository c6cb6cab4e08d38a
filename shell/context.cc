/*
 * Gathers the configuration into one context and can do so on a thread with a chosen stack size.
 * BuildContextOnThread passes inputs and result through a reference-counted Slot and joins the
 * thread before it reads the result. GenerateContext wraps this for start-up: it returns a
 * finished context or ends the process.
 */
#include "context.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace norvel::shell {

GeneratedContext BuildContext(const AssetDescriptor& assets, const Origins& origins) {
  GeneratedContext c;
  c.productName = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.packageName = kPackageName;
  c.window = {std::string(kWindowLabel), "index.html", std::string(kProductName), 800, 600};
  c.contentSecurityPolicy = ContentSecurityPolicy(origins, assets);
  c.devicePermissions = DevicePermissions();
  c.grants = GrantedCommands();
  c.origins = origins;
  // Only the address is kept, so the descriptor must outlive the context.
  c.assets = &assets;
  return c;
}

namespace {

// Shared by the context thread and the waiting thread; the last reference
// frees it. Its content is written before the thread ends and read after the
// join, so it needs no lock.
struct Slot {
  const AssetDescriptor* assets;
  Origins origins;
  ContextBuilder builder;
  std::optional<GeneratedContext> result;
  bool failed = false;
};

void* contextThread(void* arg) {
  // Takes over the reference and then frees its heap holder, so the slot stays alive until this
  // function returns.
  std::shared_ptr<Slot> slot(std::move(*static_cast<std::shared_ptr<Slot>*>(arg)));
  delete static_cast<std::shared_ptr<Slot>*>(arg);
  // An exception that left a thread's start function would end the whole process, so it is turned
  // into a flag for the waiting thread.
  try {
    slot->result.emplace(slot->builder(*slot->assets, slot->origins));
  } catch (...) {
    slot->result.reset();
    slot->failed = true;
  }
  return nullptr;
}

}  // namespace

ContextOutcome BuildContextOnThread(const AssetDescriptor& assets, const Origins& origins,
                                    ContextBuilder builder, size_t stackSize,
                                    GeneratedContext* out) {
  auto slot = std::make_shared<Slot>();
  slot->assets = &assets;
  slot->origins = origins;
  slot->builder = builder;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ContextOutcome::ThreadRefused;
  pthread_t thread;
  // pthread_create passes a single raw pointer, so a shared_ptr on the heap carries the reference.
  // The new thread deletes it; when no thread starts, it is deleted below.
  auto* ref = new std::shared_ptr<Slot>(slot);
  // A size the system rejects skips the creation and is reported as ThreadRefused as well.
  int rc = pthread_attr_setstacksize(&attr, stackSize);
  if (rc == 0) rc = pthread_create(&thread, &attr, contextThread, ref);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete ref;
    return ContextOutcome::ThreadRefused;
  }
  // Linux allows 15 characters in a thread name; this one has 11.
  pthread_setname_np(thread, "gen-context");
  if (pthread_join(thread, nullptr) != 0) std::abort();
  if (slot->failed || !slot->result) return ContextOutcome::BuilderFailed;
  *out = std::move(*slot->result);
  return ContextOutcome::Built;
}

GeneratedContext GenerateContext(const AssetDescriptor& assets, const Origins& origins,
                                 ContextBuilder builder, size_t stackSize) {
  GeneratedContext c;
  switch (BuildContextOnThread(assets, origins, builder, stackSize, &c)) {
    case ContextOutcome::Built:
      return c;
    case ContextOutcome::ThreadRefused:
      std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
      std::abort();
    case ContextOutcome::BuilderFailed:
      std::fprintf(stderr, "the generated context panicked during its creation\n");
      std::exit(101);
  }
  // Reached only with a value outside the enumeration, since each case above returns or ends the
  // process.
  std::abort();
}

}  // namespace norvel::shell
