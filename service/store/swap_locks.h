#pragma once
// Per-swap mutual exclusion between the drivers of one process that act on the same status.
//
// The broadcast and refund drivers both work on "bridge_transfer_pending_broadcasting" swaps.
// A status patch alone cannot keep them apart: the broadcast driver reads the status, then spends
// up to its per-broadcast timeout sending the payout, and a refund claimed in between would send
// the deposit back while the payout lands too. So the broadcast driver holds the swap's lock from
// its last status check until its result is stored, and the refund driver takes the same lock for
// its claim: a claim waits for a payout in flight, and a payout never starts once the claim is in.
//
// Thread safety: every method may be called from any thread. A held lock must be released by the
// thread that holds it (its destructor) and never re-taken by that thread while held.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace bridge {

class SwapLocks {
 public:
  // The lock of one swap id, released when destroyed.
  class Held {
   public:
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class SwapLocks;
    Held(SwapLocks* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    SwapLocks* owner_;
    std::string id_;
  };

  // Blocks while another holder has `id`, then holds it.
  [[nodiscard]] Held Lock(std::string_view id);

  // How many callers are blocked in Lock right now (tests use it to see a claim waiting).
  size_t Waiters() const;

 private:
  void Release(const std::string& id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> held_;  // guarded by mu_
  size_t waiters_ = 0;                       // guarded by mu_
};

}  // namespace bridge
