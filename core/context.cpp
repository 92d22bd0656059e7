/*
 * Implements a tree of cancellable contexts. Cancelling one records its error, wakes its waiters,
 * runs its callbacks and then ends its children the same way. Deadlines have no timer: Err and the
 * waits compare them with the clock, so a deadline that passes neither sets the stored error nor
 * runs callbacks. A context without state is never cancelled and has no deadline.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace core {

// A child owns its parent, but a parent refers to its children weakly, so there is no ownership
// cycle and a dropped child can be freed before its parent.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: min(own, parent's)

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;                                                    // guarded by mu
  std::vector<std::weak_ptr<State>> children;                   // guarded by mu
  std::vector<std::pair<uint64_t, std::function<void()>>> fns;  // guarded by mu
  // Starts at 1 because OnCancel returns 0 for "nothing registered", which RemoveCallback ignores.
  uint64_t next_id = 1;                                         // guarded by mu

  // Ends this context and its children with `e` unless already ended.
  void End(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      kids.swap(children);
      run.swap(fns);
      // Notified under the lock: a woken waiter may drop the last reference to this state.
      cv.notify_all();
    }
    // Run after the lock is released, so a callback may use this same context without deadlock.
    for (auto& [id, fn] : run) fn();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->End(e);
    }
  }
};

Context::Context() = default;

Error Context::Err() const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return state_->err;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceeded;
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

// Returns no error once the full time has passed. With a deadline 2 s away, a wait of 5 s stops at
// 2 s with DeadlineExceeded, while a wait of 1 s ends normally.
Error Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  if (!state_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, until, [] { return false; });
    return {};
  }
  bool by_deadline = state_->deadline && *state_->deadline <= until;
  if (by_deadline) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
  if (state_->err) return state_->err;
  lock.unlock();
  return by_deadline ? DeadlineExceeded : Error();
}

Error Context::Wait() const {
  if (!state_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  // WaitFor adds this remainder to a later clock reading, so its end falls past the deadline and
  // it reports DeadlineExceeded. A deadline already past returns at once.
  if (state_->deadline)
    return WaitFor(*state_->deadline - Clock::now() + std::chrono::nanoseconds(1));
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
  return state_->err;
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->fns.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Already ended: the callback runs right here on the caller's thread, outside the lock.
  fn();
  return 0;
}

// A callback that End has already taken from the list can't be withdrawn and may still be running
// when this returns.
void Context::RemoveCallback(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->fns, [id](const auto& p) { return p.first == id; });
}

void CancelFunc::operator()() const {
  // A local reference keeps the state alive even if this CancelFunc is destroyed by a thread
  // that the cancellation wakes.
  std::shared_ptr<Context::State> s = state_;
  if (s) s->End(Canceled);
}

namespace {
std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent,
                                      std::optional<Context::Clock::time_point> own_deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = own_deadline;
  // The earlier deadline wins: a child asking for 10 s under a parent with 3 s left gets 3 s.
  if (parent && parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) {
    s->deadline = parent->deadline;
  }
  if (parent) {
    Error parent_err;
    {
      // Checking the error and joining the list under one lock leaves no gap: either the parent's
      // End finds this child, or the child sees the error and ends itself below.
      std::lock_guard lock(parent->mu);
      parent_err = parent->err;
      if (!parent_err) {
        // Clears out freed children, so a long-lived parent's list does not keep growing.
        std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
        parent->children.push_back(s);
      }
    }
    if (parent_err) s->End(parent_err);
  }
  return s;
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Child(parent.state_, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at) {
  auto s = Child(parent.state_, at);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

}  // namespace core
