#pragma once
// The pool of libcurl transfer handles behind one Client (private to httpc).
//
// A Handle is a multi handle with one easy handle: the multi handle owns the connection cache, so
// a Handle keeps its open connections between transfers, and the multi handle lets a waiting
// transfer be woken from another thread (cancellation). All handles of a pool share one
// name-resolution cache and one TLS session cache through a libcurl share handle.
//
// Invariants: a Handle is used by one thread at a time (the one that acquired it); an idle
// Handle has no easy handle attached to its multi handle.
//
// Thread safety: Acquire and Release may be called from any thread.
#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"

namespace httpc::internal {

// Initialises libcurl once per process; null on success. Thread-safe.
core::Error GlobalInit();

struct Handle {
  Handle() = default;
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

class HandlePool {
 public:
  // REQUIRES: GlobalInit() succeeded.
  explicit HandlePool(size_t max_idle);
  // REQUIRES: every acquired Handle was released.
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // The most recently released idle Handle, or a new one; an error when libcurl cannot make one.
  core::Result<std::unique_ptr<Handle>> Acquire();
  // Returns `h` for reuse (or destroys it when enough are idle). REQUIRES: its easy handle is
  // detached from its multi handle.
  void Release(std::unique_ptr<Handle> h);

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  const size_t max_idle_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu_;  // one per kind of shared data

  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

}  // namespace httpc::internal
