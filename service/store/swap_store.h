#pragma once
// The store contract shared by every swap store, and the in-memory store.
//
// Thread safety: a `SwapStore` synchronises itself; any number of threads may call it at once.
// `Patch` is atomic with respect to every other `Create` and `Patch` of the same store, which is
// what makes the compare-then-change pattern safe: a change function first tests the swap's
// current status and changes nothing when another party got there first. Records handed out are
// copies; no caller ever holds a reference into a store.
//
// Invariants of every store: a stored record's `ID` is the key it is stored under and never
// changes; `UpdatedAt` is set by the store on every write; records are never deleted.
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "service/swap/swap.h"

namespace bridge {

// Which swaps `List` returns. An absent status and an empty network match any value; a Limit of 0
// or below means no limit.
struct SwapFilter {
  std::optional<SwapStatus> Status;
  std::string SourceNetwork;
  int Limit = 0;
};

// "swap_store: swap not found": Get or Patch of an unknown id. Callers test with Is().
inline const core::Error ErrSwapNotFound = core::New("swap_store: swap not found");

// "swap_store: store unavailable": the store cannot reach where its swaps live (its database
// server is down, unreachable or refusing connections). Errors of this kind wrap it, so callers
// test with Is() and may retry later; a write that failed this way may or may not have been
// applied when the connection broke after the write was sent.
inline const core::Error ErrStoreUnavailable = core::New("swap_store: store unavailable");

// What a store knows of its own state, for the health document. Reading it never blocks on I/O.
struct StoreHealth {
  bool ok = true;
  // When failing: the last failure's text, without secrets.
  std::string error;
};

// Edits a swap in place. It may run more than once for one Patch (each time on a freshly read
// record), so it must depend only on the record it is given and on values captured before the
// call. It runs while the store is locked and must not call the store.
using SwapChange = std::function<void(Swap&)>;

// The contract of every swap store.
class SwapStore {
 public:
  virtual ~SwapStore() = default;

  // The store's state as last seen, from a cache (never a round trip): a store that keeps its
  // swaps in the process is always ok.
  virtual StoreHealth Health() const { return {}; }

  // Fills in, on the caller's record, an empty ID (from the id maker), a zero CreatedAt (the
  // clock), UpdatedAt (always the clock, the same instant as a filled-in CreatedAt) and a Status of
  // kUnset (with kUserDepositPending); refuses an id that already exists; then stores a copy.
  // REQUIRES: swap != nullptr (a null swap is refused with an error, never dereferenced).
  virtual core::Error Create(const core::Context& ctx, Swap* swap) = 0;

  // A copy of the stored record, or ErrSwapNotFound.
  virtual core::Result<Swap> Get(const core::Context& ctx, std::string_view id) = 0;

  // Copies of the records matching `filter` (byte-for-byte), newest first, cut to Limit.
  // Stores should rank matches without copying them, so that a limited list costs memory in
  // proportion to Limit.
  virtual core::Result<std::vector<Swap>> List(const core::Context& ctx,
                                               const SwapFilter& filter) = 0;

  // Atomically: reads the record, applies `change` to a copy, sets UpdatedAt to the clock (also
  // when `change` changed nothing), stores the result and returns a copy of it. The record keeps
  // its ID whatever `change` does to that field. Unknown id: ErrSwapNotFound, `change` not called.
  // REQUIRES: `change` is callable.
  virtual core::Result<Swap> Patch(const core::Context& ctx, std::string_view id,
                                   const SwapChange& change) = 0;

  // Whether other service processes may work on this store at the same time (a database several
  // replicas share). A store only this process opens answers false: a claim older than this
  // process is then known to be abandoned.
  virtual bool Shared() const { return false; }
};

// Makes a new swap id.
using SwapIDMaker = std::function<std::string()>;

// "swap_" followed by 16 lowercase hexadecimal digits of 8 crypto-random bytes (21 characters).
// When the random source fails: "swap_" followed by the hexadecimal of the bytes of the current
// UTC time as RFC 3339 text with up to nine fractional digits.
std::string randSwapID();

// randSwapID with its sources injected (for tests).
using RandomSource = std::function<core::Error(std::span<uint8_t>)>;
std::string randSwapIDFrom(const RandomSource& random, const core::Clock& clock);

// Orders swaps newest first by CreatedAt (instants, not offsets). Stable: swaps created at the
// same instant keep their order.
void sortSwapsNewestFirst(std::vector<Swap>& swaps);

// The store used when the service has no data directory: everything lives in one map guarded by
// one reader/writer lock (Get and List share it; Create and Patch hold it exclusively) and is lost
// at exit. It ignores the context: it never blocks on anything but its own lock.
class InMemoryStore final : public SwapStore {
 public:
  // `clock` gives the times written into records, `id_maker` the ids of records created without
  // one. REQUIRES: both are callable.
  explicit InMemoryStore(core::Clock clock = core::Now, SwapIDMaker id_maker = randSwapID);

  core::Error Create(const core::Context& ctx, Swap* swap) override;
  core::Result<Swap> Get(const core::Context& ctx, std::string_view id) override;
  // With a Limit: O(matches · log Limit) time and O(Limit) memory (a bounded heap of pointers
  // under the read lock); only the records returned are copied.
  core::Result<std::vector<Swap>> List(const core::Context& ctx, const SwapFilter& filter) override;
  core::Result<Swap> Patch(const core::Context& ctx, std::string_view id,
                           const SwapChange& change) override;

 private:
  using Records = std::map<std::string, Swap, std::less<>>;

  mutable std::shared_mutex mu_;
  Records swaps_;               // guarded by mu_; key == record's ID
  const core::Clock clock_;     // called with mu_ held exclusively
  const SwapIDMaker id_maker_;  // called with mu_ held exclusively
};

}  // namespace bridge
