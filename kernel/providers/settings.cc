#include "providers/settings.h"

#include "base/mutex.h"

namespace norvel::providers {

namespace {
Mutex settingsMu;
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
}

}  // namespace norvel::providers
