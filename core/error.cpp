/*
 * Implements errors as shared, immutable nodes linked by their causes; a null pointer means
 * success. Identity is the node's address, so copies of an error match each other while equal
 * texts do not.
 */
#include "core/error.h"

#include <unistd.h>

#include <cstdlib>

namespace core {

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrapping(std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = std::move(cause.impl_);
  return Error(std::move(impl));
}

const std::string& Error::Message() const {
  // A null error has no node to refer into, so the returned reference needs a string that outlives
  // the call.
  static const std::string kEmpty;
  return impl_ ? impl_->message : kEmpty;
}

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string message(prefix);
  // The text must be copied before `cause` is moved from below.
  message += cause.Message();
  return Error::Wrapping(std::move(message), std::move(cause));
}

void Fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write so the message is not interleaved with other output.
  (void)!::write(2, line.data(), line.size());
  std::abort();
}

}  // namespace core
