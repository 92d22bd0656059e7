/*
 * A compare-and-swap loop issues increasing milliseconds, so concurrent calls with the same clock
 * reading still get distinct values.
 */
#include "internal/mchain/wallet_ids.h"

namespace mchain {

int64_t WalletIDSequence::Next(int64_t now_ms) {
  int64_t last = last_ms_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t next = now_ms > last ? now_ms : last + 1;
    if (last_ms_.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace mchain
