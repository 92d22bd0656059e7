#pragma once
// The cancellation of one request's context (`Ctx::Context()`).
//
// The connection that reads a request owns one `RequestCancel` and resets it for each request it
// hands to a handler; the handlers reach the context through their `RequestCtx`. The context is
// made at the first `Context()` call of the request, so a request whose handlers never ask for it
// pays two uncontended locks and nothing else. It has no deadline and is live until the first of:
//   - the client goes away while the request is in flight: its connection reads the end of the
//     client's sending (a close or a half-close: both look the same from here) or a reset;
//   - the server closes the connection: the shutdown's deadline passed (or its context ended)
//     with the request still running, or the App is destroyed;
//   - the handler chain has returned (the request is done).
// It then ends with "context canceled" (`core::Canceled`). A client that has already sent its
// next request (pipelining) is not watched until that request is read: the bytes stay with the
// connection and are not taken as a sign that the client left.
//
// Lifetime: a `core::Context` is a shared handle, so the context a handler got stays valid (and,
// once the request is done, cancelled) for whatever it was handed to, however long that lives.
//
// Thread safety: every method may be called from any thread. `Reset` must not race with another
// call made for the previous request (the connection resets it on its loop thread before it
// dispatches the next request, after the previous request's worker is done).
#include <mutex>

#include "core/context.h"

namespace mivo {

class RequestCancel {
 public:
  RequestCancel() = default;
  RequestCancel(const RequestCancel&) = delete;
  RequestCancel& operator=(const RequestCancel&) = delete;

  // The request's context: made at the first call (already cancelled when `Cancel` came first),
  // the same one on later calls.
  core::Context Context();
  // Cancels the request's context, or makes the one asked for later start cancelled. Idempotent.
  // Runs the context's cancellation callbacks on the calling thread.
  void Cancel();
  // Starts the next request: forgets the previous request's context (its holders keep it).
  void Reset();

 private:
  std::mutex mu_;
  bool cancelled_ = false;   // guarded by mu_
  bool made_ = false;        // guarded by mu_
  core::Context ctx_;        // guarded by mu_; meaningful when made_
  core::CancelFunc cancel_;  // guarded by mu_; meaningful when made_
};

}  // namespace mivo
