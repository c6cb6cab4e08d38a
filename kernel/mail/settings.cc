/*
 * Keeps one Settings for the whole process behind a mutex; readers get a copy and writers replace
 * it whole.
 */
#include "mail/settings.h"

#include <mutex>

namespace norvel::mail {

namespace {
std::mutex settingsMu;
Settings& current() {
  static Settings s;
  return s;
}
}  // namespace

Settings CurrentSettings() {
  std::lock_guard<std::mutex> g(settingsMu);
  return current();
}

void SetSettings(Settings s) {
  std::lock_guard<std::mutex> g(settingsMu);
  current() = std::move(s);
}

}  // namespace norvel::mail
