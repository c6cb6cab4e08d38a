// Error values and Result<T>.
//
// An Error is either empty (no error) or carries a message, an optional
// wrapped cause and an optional typed detail. Messages are complete: a
// wrapping error's message already contains its cause's text, the way callers
// show it to the user ("prefix: cause"). Identity of sentinel errors survives
// wrapping, so `Is` finds them anywhere in the chain.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace norvel {

// Base of typed error details (status codes, classified failures, ...).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;

  // A plain error with this message.
  static Error New(std::string message);
  // A new error whose message is `message` and whose cause is `cause`. The
  // message is used as given; Wrap does not append the cause's text.
  static Error WithCause(std::string message, Error cause);
  // prefix + cause's message, cause kept (the usual "%w" form).
  static Error Wrap(std::string_view prefix, Error cause);
  // An error carrying a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          Error cause = Error());

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The message; empty for no error.
  const std::string& Message() const;
  const Error& Cause() const;

  // True when this error or any error in its cause chain is `target` (the
  // same error object, not merely the same text).
  bool Is(const Error& target) const;

  // The first detail of type D in the chain, or null.
  template <class D>
  const D* As() const {
    return dynamic_cast<const D*>(findDetail([](const ErrorDetail* d) {
      return dynamic_cast<const D*>(d) != nullptr;
    }));
  }

  bool operator==(const Error& o) const { return impl_ == o.impl_; }

 private:
  struct Impl;
  const ErrorDetail* findDetail(bool (*match)(const ErrorDetail*)) const;
  std::shared_ptr<const Impl> impl_;
};

// Result<T>: a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    assert(err_ && "Result built from an empty error");
  }
  template <class U, std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                          !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, Error>,
                                      int> = 0>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace norvel

// Propagates an error from an Error-returning expression.
#define NORVEL_RETURN_IF_ERROR(expr)              \
  do {                                            \
    if (::norvel::Error norvel_err_ = (expr)) {   \
      return norvel_err_;                         \
    }                                             \
  } while (0)

#define NORVEL_CONCAT_INNER(a, b) a##b
#define NORVEL_CONCAT(a, b) NORVEL_CONCAT_INNER(a, b)
// auto x = NORVEL_TRY(ResultExpr) is not portable; use NORVEL_ASSIGN_OR_RETURN.
#define NORVEL_ASSIGN_OR_RETURN(lhs, expr)                           \
  auto NORVEL_CONCAT(norvel_res_, __LINE__) = (expr);                \
  if (!NORVEL_CONCAT(norvel_res_, __LINE__).ok())                    \
    return NORVEL_CONCAT(norvel_res_, __LINE__).error();             \
  lhs = std::move(NORVEL_CONCAT(norvel_res_, __LINE__)).value()
