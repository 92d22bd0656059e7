#pragma once
// Keeps the wallet ids one client mints distinct. A wallet id carries its network and the Unix
// milliseconds of its creation; two swaps on one network created in the same millisecond would
// otherwise ask the signing service for the same wallet and could end up sharing one deposit
// address (one deposit would then fund both). Per network, each id's milliseconds are the
// current time's, or one more than the last issued when the clock has not moved past it, so ids
// keep their documented form and run ahead of the clock only during bursts of more than one
// creation per millisecond.
//
// Thread safety: Next may be called from any number of threads.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mchain {

class WalletIDSequence {
 public:
  // The milliseconds for the next id on `network`: max(now_ms, last issued there + 1).
  int64_t Next(std::string_view network, int64_t now_ms);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> last_ms_;  // guarded by mu_; by network
};

}  // namespace mchain
