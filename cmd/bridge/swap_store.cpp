/*
 * Keeps swaps in a map in process memory, so they last no longer than the process. One
 * reader-writer lock guards the map: lookups and listings share it, while creation and change hold
 * it alone. Callers receive copies, so a stored record changes only through Patch. The helpers at
 * the end make random ids and put swaps newest first for List.
 */
#include "cmd/bridge/swap_store.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "core/random.h"

namespace bridge {

InMemoryStore::InMemoryStore(core::Clock clock, SwapIDMaker id_maker)
    : clock_(std::move(clock)), id_maker_(std::move(id_maker)) {}

// A missing id, creation time or status is filled in on the caller's object before a copy is
// stored, so the caller can read them back. A taken id is refused, not overwritten.
core::Error InMemoryStore::Create(const core::Context& /*ctx*/, Swap* swap) {
  if (swap == nullptr) return core::New("swap_store: nil swap");
  std::unique_lock lock(mu_);
  if (swap->ID.empty()) swap->ID = id_maker_();
  if (swaps_.contains(swap->ID)) return core::New("swap_store: duplicate id " + swap->ID);
  const core::Time now = clock_();
  if (swap->CreatedAt.IsZero()) swap->CreatedAt = now;
  swap->UpdatedAt = now;
  if (swap->Status.empty()) swap->Status = kStatusUserDepositPending;
  swaps_.emplace(swap->ID, *swap);
  return {};
}

core::Result<Swap> InMemoryStore::Get(const core::Context& /*ctx*/, std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = swaps_.find(id);
  if (it == swaps_.end()) return core::Fail(ErrSwapNotFound);
  return it->second;
}

core::Result<std::vector<Swap>> InMemoryStore::List(const core::Context& /*ctx*/,
                                                    const SwapFilter& filter) {
  std::vector<Swap> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, swap] : swaps_) {
      if (!filter.Status.empty() && swap.Status != filter.Status) continue;
      if (!filter.SourceNetwork.empty() && swap.SourceNetwork != filter.SourceNetwork) continue;
      out.push_back(swap);
    }
  }
  sortSwapsNewestFirst(out);
  // Cut after sorting, so the newest remain; a zero or negative limit returns every match.
  if (filter.Limit > 0 && static_cast<size_t>(filter.Limit) < out.size()) {
    out.resize(static_cast<size_t>(filter.Limit));
  }
  return out;
}

core::Result<Swap> InMemoryStore::Patch(const core::Context& /*ctx*/, std::string_view id,
                                        const SwapChange& change) {
  std::unique_lock lock(mu_);
  auto it = swaps_.find(id);
  if (it == swaps_.end()) return core::Fail(ErrSwapNotFound);
  // The change works on a copy, so a change that throws leaves the stored record as it was.
  Swap next = it->second;
  // Runs with the lock held exclusively, so the change must not call back into this store: it
  // would wait for itself.
  change(next);
  next.ID = it->first;  // the key and the record's id never part
  next.UpdatedAt = clock_();
  it->second = next;
  return next;
}

// Eight random bytes give "swap_" plus 16 hex digits; when the random source fails, the hex of the
// current time's text takes their place.
std::string randSwapIDFrom(const RandomSource& random, const core::Clock& clock) {
  std::array<uint8_t, 8> bytes{};
  std::string id = "swap_";
  if (random(bytes).ok()) {
    core::AppendHex(id, bytes);
  } else {
    id += core::HexEncode(clock().UTC().FormatRFC3339Nano());
  }
  return id;
}

std::string randSwapID() {
  return randSwapIDFrom([](std::span<uint8_t> out) { return core::RandomBytes(out); }, core::Now);
}

void sortSwapsNewestFirst(std::vector<Swap>& swaps) {
  // Same order as an insertion sort that moves each swap forward past every swap created strictly
  // earlier, in O(n log n).
  std::stable_sort(swaps.begin(), swaps.end(),
                   [](const Swap& a, const Swap& b) { return b.CreatedAt.Before(a.CreatedAt); });
}

}  // namespace bridge
