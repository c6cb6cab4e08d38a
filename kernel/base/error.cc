/*
 * Implements errors as shared handles to immutable nodes linked by cause. Copying an error shares
 * its node, which gives it the identity that Is looks for, while detail lookup walks the same
 * chain from the outermost error inwards.
 */
#include "base/error.h"

namespace norvel {

struct Error::Impl {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

const ErrorDetail* Error::findDetail(bool (*match)(const ErrorDetail*)) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p->detail && match(p->detail.get())) return p->detail.get();
  }
  return nullptr;
}

namespace {
// Message and Cause return references, so an empty error needs objects that outlive the call.
const std::string kEmpty;
const Error kNoError;
}  // namespace

Error Error::New(std::string message) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), Error(), nullptr});
  return e;
}

Error Error::WithCause(std::string message, Error cause) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), std::move(cause), nullptr});
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string msg(prefix);
  // The text is copied before cause is moved from: "read: " around "end of file" gives "read: end
  // of file".
  msg += cause.Message();
  return WithCause(std::move(msg), std::move(cause));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        Error cause) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(
      Impl{std::move(message), std::move(cause), std::move(detail)});
  return e;
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

const Error& Error::Cause() const { return impl_ ? impl_->cause : kNoError; }

bool Error::Is(const Error& target) const {
  // An empty target matches just an empty error, not the end of a chain.
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace norvel
