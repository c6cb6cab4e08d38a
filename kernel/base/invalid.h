// Refusals of a caller's input, told apart from failures of the system.
//
//   if (name.empty()) return Invalid("name is required");
//   ...
//   if (IsInvalid(err)) reply "invalid params" with err.Message();
//
// The mark survives wrapping: IsInvalid looks through the cause chain.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace norvel {

struct InvalidInput : ErrorDetail {};

inline Error Invalid(std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<InvalidInput>());
}

// An error that was not the input's fault keeps its own message and gains
// the mark (used where a validation step reports another component's text).
inline Error MarkInvalid(Error cause) {
  if (!cause) return cause;
  std::string msg = cause.Message();
  return Error::WithDetail(std::move(msg), std::make_shared<InvalidInput>(), std::move(cause));
}

inline bool IsInvalid(const Error& e) { return e.As<InvalidInput>() != nullptr; }

}  // namespace norvel
