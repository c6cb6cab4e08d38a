// Localised texts: every user-visible text is written in Chinese, and that
// text is its own key into one English table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace norvel::i18n {

// One element of the flat name/value argument list of T.
class Value {
 public:
  Value(const char* s) : text_(s ? s : ""), plain_(true) {}    // NOLINT
  Value(std::string_view s) : text_(s), plain_(true) {}        // NOLINT
  Value(const std::string& s) : text_(s), plain_(true) {}      // NOLINT
  Value(std::nullptr_t) : text_("<nil>"), trim_(true) {}       // NOLINT
  Value(bool b) : text_(b ? "true" : "false"), trim_(true) {}  // NOLINT
  // An error's message is used as it is, like a string's text.
  Value(const Error& e) : text_(e ? e.Message() : "<nil>"), trim_(!e) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I v) : text_(std::to_string(v)), trim_(true) {}  // NOLINT
  Value(double v);                                       // NOLINT

  const std::string& text() const { return text_; }
  // True for a plain string (only those name a placeholder).
  bool plain() const { return plain_; }
  // True for a default text form (numbers, booleans, absent values), which
  // is rendered without surrounding white space.
  bool trimmed() const { return trim_; }

 private:
  std::string text_;
  bool plain_ = false;
  bool trim_ = false;
};

using Args = std::initializer_list<Value>;

// Renders key in locale (empty = the process-wide locale) and fills its
// "{name}" placeholders from the name/value pairs of args.
std::string T(std::string_view locale, std::string_view key, Args args = {});
// T in the process-wide locale.
std::string D(std::string_view key, Args args = {});
// A plain error whose message is D(key, args).
Error E(std::string_view key, Args args = {});

// "zh-CN" for exactly "zh-CN", else "en".
std::string_view NormalizeLocale(std::string_view requested);
// Sets the process-wide locale (normalised). Does not touch the process
// environment: whoever builds a child process's environment adds
// NORVEL_LOCALE=Locale() to it (setenv would race getenv in other threads).
void SetLocale(std::string_view requested);
// The process-wide locale, "zh-CN" or "en".
std::string_view Locale();

// Number of rows in the English table (for diagnostics and tests).
size_t TableSize();
// The English text of key, or nullptr.
const std::string* English(std::string_view key);

}  // namespace norvel::i18n
