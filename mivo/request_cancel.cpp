#include "mivo/request_cancel.h"

#include <utility>

namespace mivo {

core::Context RequestCancel::Context() {
  core::CancelFunc cancel_now;
  core::Context ctx;
  {
    std::lock_guard lock(mu_);
    if (!made_) {
      auto [c, cancel] = core::WithCancel(core::Context::Background());
      ctx_ = std::move(c);
      cancel_ = std::move(cancel);
      made_ = true;
      if (cancelled_) cancel_now = cancel_;
    }
    ctx = ctx_;
  }
  cancel_now();  // a fresh context has no callbacks yet; called outside the lock all the same
  return ctx;
}

void RequestCancel::Cancel() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (!made_) return;
    cancel = cancel_;
  }
  cancel();  // outside the lock: the callbacks may ask for the context again
}

void RequestCancel::Reset() {
  core::Context old;
  core::CancelFunc old_cancel;
  std::lock_guard lock(mu_);
  cancelled_ = false;
  if (!made_) return;
  made_ = false;
  old = std::exchange(ctx_, core::Context());
  old_cancel = std::exchange(cancel_, core::CancelFunc());
}

}  // namespace mivo
