#pragma once
// The retry of engine transactions that met a write conflict, used by the engine-backed store.
//
//   core::Error err = withConflictRetry(ctx, [&] { return db.Update(...); });
//
// Up to kConflictAttempts runs of `op`, each one whole transaction. An outcome other than the
// engine's conflict error (success included) is returned unchanged. After a conflict the delay
// doubles while it is below 32 ms (it starts at 1 ms, so the waits are 2, 4, 8, 16, 32, 32, ...
// ms) and the retry waits that long or until the context ends, whose error is then returned.
// After the last conflicting attempt and its wait: "ketra_store: gave up after 32 ErrConflict
// retries".
//
// Thread safety: reentrant; `op` and `wait` run on the calling thread.
#include <chrono>
#include <functional>

#include "core/context.h"
#include "core/error.h"

namespace bridge {

inline constexpr int kConflictAttempts = 32;

// Waits `d` or until `ctx` ends; the context's error when it ended, else the null error.
using RetryWait = std::function<core::Error(const core::Context& ctx, std::chrono::milliseconds d)>;

// The wait of the service: Context::WaitFor.
core::Error WaitOrEnd(const core::Context& ctx, std::chrono::milliseconds d);

// REQUIRES: `op` and `wait` are callable.
core::Error withConflictRetry(const core::Context& ctx, const std::function<core::Error()>& op,
                              const RetryWait& wait = WaitOrEnd);

}  // namespace bridge
