/*
 * Lends out libcurl transfer handles and takes them back for reuse. GlobalInit must succeed before
 * a pool is built; Acquire then pops an idle handle or creates one tied to the share, and Release
 * stores it or closes it. The pool's own mutex guards just the idle list, while libcurl locks the
 * shared caches through the Lock and Unlock callbacks.
 */
#include <string>

#include "internal/httpc/handle_pool_internal.h"

namespace httpc::internal {

core::Error GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  // The outcome is kept in `code`, so after a failed first call later ones report the same failure
  // without trying again.
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_ALL); });
  if (code != CURLE_OK) {
    return core::New(std::string("httpc: curl_global_init: ") + curl_easy_strerror(code));
  }
  return {};
}

Handle::~Handle() {
  // Either pointer may be null, as when Acquire fails halfway and drops the Handle.
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (easy != nullptr) curl_easy_cleanup(easy);
}

HandlePool::HandlePool(size_t max_idle) : max_idle_(max_idle) {
  share_ = curl_share_init();
  if (share_ == nullptr) return;  // handles then work without sharing
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::Unlock);
  // The callbacks receive this address, so the pool must stay at it for as long as the share
  // lives.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HandlePool::~HandlePool() {
  idle_.clear();  // detaches every easy handle from the share before the share goes
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void HandlePool::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HandlePool*>(self)->share_mu_[data].lock();
}

void HandlePool::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<HandlePool*>(self)->share_mu_[data].unlock();
}

core::Result<std::unique_ptr<Handle>> HandlePool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) {
    return core::Fail(core::New("httpc: cannot create a transfer handle"));
  }
  // Options that survive curl_easy_reset between transfers.
  if (share_ != nullptr) curl_easy_setopt(h->easy, CURLOPT_SHARE, share_);
  return h;
}

void HandlePool::Release(std::unique_ptr<Handle> h) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(h));
      return;
    }
  }
  h.reset();  // enough are idle: close this one's connections, outside the lock
}

}  // namespace httpc::internal
