#pragma once
// Errors as values. No exception crosses a component boundary: operations return `core::Error`
// (null means success) or `core::Result<T>`.
//
// An `Error` is a cheap, immutable, shareable handle to a message with an optional cause. Wrapping
// keeps the cause, so callers can test a chain for a known sentinel (`Is`) or find a typed error
// with its fields (`As<T>`), the way "%w" wrapping works in the system's messages.
//
// Thread safety: an Error is immutable; copies may be used from any thread.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class [[nodiscard]] Error {
 public:
  // The null error: no failure.
  Error() = default;

  // A new error with `message` and no cause. Each call makes a distinct identity, so a sentinel
  // defined once (`inline const Error ErrX = Error::New("...")`) is matched by `Is` only by itself.
  static Error New(std::string message);

  // A new error whose text is `message` (already containing the cause's text where the caller
  // wants it) and which keeps `cause` for `Is`/`As`.
  static Error Wrapping(std::string message, Error cause);

  // A typed error: `As<T>()` on this error or on any error wrapping it yields `value`.
  template <class T>
  static Error Typed(T value, std::string message, Error cause = {});

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text; empty for the null error.
  const std::string& Message() const;
  // The wrapped cause, or the null error.
  Error Cause() const;

  // True when this error or any error in its cause chain is `target` (by identity). The null
  // error is only `Is` the null error.
  bool Is(const Error& target) const;

  // The first typed payload of type T in the chain, or nullptr. The pointer lives as long as
  // any copy of this error.
  template <class T>
  const T* As() const;

  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    virtual ~Impl() = default;
    std::string message;
    std::shared_ptr<const Impl> cause;
  };
  template <class T>
  struct TypedImpl : Impl {
    T value;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

// Shorthands in the style of the system's messages.
inline Error New(std::string message) { return Error::New(std::move(message)); }
// `prefix` followed by the cause's text; the cause is kept ("prefix: %w" when prefix ends in ": ").
Error Wrap(Error cause, std::string_view prefix);

template <class T>
using Result = std::expected<T, Error>;

// Turns an Error into the unexpected branch of a Result: `return core::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A broken internal invariant: prints `message` to standard error and aborts the process.
[[noreturn]] void Fatal(std::string_view message);

// ---- implementation of the templates ----

template <class T>
Error Error::Typed(T value, std::string message, Error cause) {
  auto impl = std::make_shared<TypedImpl<T>>();
  impl->message = std::move(message);
  impl->cause = std::move(cause.impl_);
  impl->value = std::move(value);
  return Error(std::move(impl));
}

template <class T>
const T* Error::As() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (auto* typed = dynamic_cast<const TypedImpl<T>*>(p)) return &typed->value;
  }
  return nullptr;
}

}  // namespace core
