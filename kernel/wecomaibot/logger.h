// The diagnostics interface of the AI-bot client and its connection
// manager: four levels, each a message whose "%d", "%s" and "%v" are
// filled in order by the values of the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace norvel::wecomaibot {

// One value of a log call, held as the text it prints as.
struct LogValue {
  std::string text;
  LogValue(std::string_view s) : text(s) {}  // NOLINT: implicit on purpose
  LogValue(const char* s) : text(s) {}       // NOLINT
  LogValue(const std::string& s) : text(s) {}  // NOLINT
  LogValue(const norvel::Error& e) : text(e.Message()) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogValue(T v) : text(std::to_string(v)) {}  // NOLINT
  LogValue(bool b) : text(b ? "true" : "false") {}  // NOLINT
};

using LogValues = std::vector<LogValue>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, const LogValues& values = {}) = 0;
  virtual void Info(std::string_view msg, const LogValues& values = {}) = 0;
  virtual void Warn(std::string_view msg, const LogValues& values = {}) = 0;
  virtual void Error(std::string_view msg, const LogValues& values = {}) = 0;
};

// Does nothing.
class nopLogger final : public Logger {
 public:
  void Debug(std::string_view, const LogValues& = {}) override {}
  void Info(std::string_view, const LogValues& = {}) override {}
  void Warn(std::string_view, const LogValues& = {}) override {}
  void Error(std::string_view, const LogValues& = {}) override {}
};

// The shared nopLogger.
std::shared_ptr<Logger> NopLogger();

// msg with each "%d", "%s" or "%v" replaced by the next value ("%%" is "%").
// A placeholder without a value is left as it stands, so a message that
// already holds outside text (a URL, a frame) may contain "%".
std::string FormatLog(std::string_view msg, const LogValues& values);

}  // namespace norvel::wecomaibot
