/*
 * Runs a transaction again after a write conflict, with growing waits up to a cap, and hands back
 * other outcomes at once.
 */
#include "service/store/conflict_retry.h"

#include <string>

#include "ketradb/db.h"

namespace bridge {

core::Error WaitOrEnd(const core::Context& ctx, std::chrono::milliseconds d) {
  return ctx.WaitFor(d);
}

core::Error withConflictRetry(const core::Context& ctx, const std::function<core::Error()>& op,
                              const RetryWait& wait) {
  constexpr std::chrono::milliseconds kMaxDelay{32};
  std::chrono::milliseconds delay{1};
  for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
    core::Error err = op();
    // Success leaves here too, since a null error is not a conflict.
    if (!err.Is(ketradb::ErrConflict)) return err;
    // Tested before doubling, so 16 becomes 32 and then stays there.
    if (delay < kMaxDelay) delay *= 2;
    if (core::Error ended = wait(ctx, delay)) return ended;
  }
  return core::New("ketra_store: gave up after " + std::to_string(kConflictAttempts) +
                   " ErrConflict retries");
}

}  // namespace bridge
