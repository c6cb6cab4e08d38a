/*
 * Keeps one process-wide settings value behind a mutex, hands out copies of it, and raises an
 * atomic counter after each replacement so readers can notice a change.
 */
#include "providers/settings.h"

#include <atomic>

#include "base/mutex.h"

namespace norvel::providers {

namespace {
Mutex settingsMu;
std::atomic<uint64_t> generation{0};
Settings& settingsLocked() REQUIRES(settingsMu) {
  static Settings* s = new Settings;
  return *s;
}
}  // namespace

Settings CurrentSettings() {
  MutexLock lock(settingsMu);
  return settingsLocked();
}

void SetSettings(Settings s) {
  MutexLock lock(settingsMu);
  settingsLocked() = std::move(s);
  generation++;
}

uint64_t SettingsGeneration() { return generation.load(); }

}  // namespace norvel::providers
