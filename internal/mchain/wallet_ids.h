#pragma once
// Keeps the wallet ids one client mints distinct. A wallet id carries the Unix milliseconds of its
// creation; two swaps created in the same millisecond would otherwise ask the signing service for
// the same wallet and could end up sharing one deposit address (one deposit would then fund
// both). Each id's milliseconds are the current time's, or one more than the last issued when the
// clock has not moved past it, so ids keep their documented form and run ahead of the clock only
// during bursts of more than one creation per millisecond. One sequence serves every network:
// it holds no state per network name (names come from requests).
//
// Thread safety: Next may be called from any number of threads.
#include <atomic>
#include <cstdint>
#include <limits>

namespace mchain {

class WalletIDSequence {
 public:
  // The milliseconds for the next id: max(now_ms, last issued + 1).
  int64_t Next(int64_t now_ms);

 private:
  std::atomic<int64_t> last_ms_{std::numeric_limits<int64_t>::min()};
};

}  // namespace mchain
