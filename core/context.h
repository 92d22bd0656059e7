#pragma once
// Cancellation and deadlines for operations that may block.
//
// A `Context` is a shared handle. `Background()` is never cancelled and has no deadline. Children
// made by `WithCancel`/`WithDeadline`/`WithTimeout` end no later than their parents: cancelling a
// parent cancels every live child, and a child's deadline is the earlier of its own and its
// parent's. `Err()` is null while the context is live, then `Canceled` ("context canceled") or
// `DeadlineExceeded` ("context deadline exceeded"); operations pass these to callers unwrapped.
//
// Deadlines are on the steady clock and are observed when asked (`Err`, `Done`, `Wait*`), so no
// timer thread exists; a blocking wait always wakes at the deadline or on cancellation.
//
// Thread safety: every operation may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace core {

inline const Error Canceled = Error::New("context canceled");
inline const Error DeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A live context that never ends. Default-constructed contexts are Background().
  Context();
  static Context Background() { return Context(); }

  // Null while live; Canceled or DeadlineExceeded once ended (the first cause sticks).
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The effective deadline (the earliest along the parent chain), if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` has passed. Returns Err() (null when the time passed).
  Error WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends.
  Error Wait() const;

  // Registers `fn` to run once when the context is cancelled (explicitly or through a parent);
  // runs it at once when already cancelled. Deadlines do not fire callbacks: a caller that must
  // react at the deadline bounds its own wait by Deadline(). Returns an id for RemoveCallback.
  // `fn` must not block; it runs on the cancelling thread.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

// Cancels its context (idempotent). Destroying it does not cancel: call it, as with Go's cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// A derived context that is cancelled when this object leaves its scope, so every path out of a
// block releases what the context holds in its parent (the scoped form of calling the cancel
// function by hand):
//   core::ScopedContext sign(core::WithTimeout(ctx, timeout));
//   auto signed_ = signer->Sign(sign.ctx(), ...);
// Thread safety: ctx() may be handed to other threads; the object itself belongs to its scope.
class ScopedContext {
 public:
  explicit ScopedContext(std::pair<Context, CancelFunc> made)
      : ctx_(std::move(made.first)), cancel_(std::move(made.second)) {}
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() { cancel_(); }

  const Context& ctx() const { return ctx_; }
  // Cancels now (idempotent); the destructor's cancel is then a no-op.
  void Cancel() const { cancel_(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace core
