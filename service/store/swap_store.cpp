#include "service/store/swap_store.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "core/random.h"

namespace bridge {

InMemoryStore::InMemoryStore(core::Clock clock, SwapIDMaker id_maker)
    : clock_(std::move(clock)), id_maker_(std::move(id_maker)) {}

core::Error InMemoryStore::Create(const core::Context& /*ctx*/, Swap* swap) {
  if (swap == nullptr) return core::New("swap_store: nil swap");
  // The stored copy (its map node) is made before the lock is taken, so that concurrent
  // creations hold the lock only for the id, the clock reading and one walk of the map.
  Records staging;
  Swap& stored = staging.try_emplace(std::string(), *swap).first->second;
  Records::node_type node = staging.extract(staging.begin());
  std::unique_lock lock(mu_);
  if (swap->ID.empty()) swap->ID = id_maker_();
  const core::Time now = clock_();
  stored.ID = swap->ID;
  if (stored.CreatedAt.IsZero()) stored.CreatedAt = now;
  stored.UpdatedAt = now;
  if (stored.Status == SwapStatus::kUnset) stored.Status = SwapStatus::kUserDepositPending;
  node.key() = swap->ID;
  if (!swaps_.insert(std::move(node)).inserted) {
    return core::New("swap_store: duplicate id " + swap->ID);
  }
  // The caller's record gets what the store filled in once it is stored.
  swap->CreatedAt = stored.CreatedAt;
  swap->UpdatedAt = stored.UpdatedAt;
  swap->Status = stored.Status;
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
  // Matches are ranked by pointer under the read lock and only the records handed out are copied.
  // A swap ranks before another when it was created later, or at the same instant and met first
  // in the walk: the order of a stable newest-first sort of the walk.
  struct Ranked {
    const Swap* swap;
    size_t seen;
  };
  auto before = [](const Ranked& a, const Ranked& b) {
    if (b.swap->CreatedAt.Before(a.swap->CreatedAt)) return true;
    if (a.swap->CreatedAt.Before(b.swap->CreatedAt)) return false;
    return a.seen < b.seen;
  };
  const size_t limit = filter.Limit > 0 ? static_cast<size_t>(filter.Limit) : 0;
  std::vector<Ranked> ranked;
  std::vector<Swap> out;
  std::shared_lock lock(mu_);
  size_t seen = 0;
  for (const auto& [id, swap] : swaps_) {
    if (filter.Status && swap.Status != *filter.Status) continue;
    if (!filter.SourceNetwork.empty() && swap.SourceNetwork != filter.SourceNetwork) continue;
    Ranked r{&swap, seen++};
    if (limit == 0 || ranked.size() < limit) {
      ranked.push_back(r);
      // With a limit, `ranked` is a heap whose top is the last of the kept swaps.
      if (limit != 0) std::push_heap(ranked.begin(), ranked.end(), before);
    } else if (before(r, ranked.front())) {
      std::pop_heap(ranked.begin(), ranked.end(), before);
      ranked.back() = r;
      std::push_heap(ranked.begin(), ranked.end(), before);
    }
  }
  if (limit != 0) {
    std::sort_heap(ranked.begin(), ranked.end(), before);
  } else {
    std::sort(ranked.begin(), ranked.end(), before);
  }
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back(*r.swap);
  return out;
}

core::Result<Swap> InMemoryStore::Patch(const core::Context& /*ctx*/, std::string_view id,
                                        const SwapChange& change) {
  std::unique_lock lock(mu_);
  auto it = swaps_.find(id);
  if (it == swaps_.end()) return core::Fail(ErrSwapNotFound);
  // The change works on a copy, so a change that throws leaves the stored record as it was.
  Swap next = it->second;
  change(next);
  next.ID = it->first;  // the key and the record's id never part
  next.UpdatedAt = clock_();
  it->second = next;
  return next;
}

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

namespace {

// Crypto-random bytes drawn from a per-thread block that the system source refills, so that
// minting an id (done under the store's lock) seldom costs a system call.
core::Error PooledRandomBytes(std::span<uint8_t> out) {
  thread_local std::array<uint8_t, 512> pool{};
  thread_local size_t used = pool.size();
  if (out.size() > pool.size()) return core::RandomBytes(out);
  if (pool.size() - used < out.size()) {
    if (core::Error err = core::RandomBytes(pool)) return err;
    used = 0;
  }
  const auto from = pool.begin() + static_cast<std::ptrdiff_t>(used);
  std::copy_n(from, out.size(), out.begin());
  std::fill_n(from, out.size(), uint8_t{0});  // bytes handed out are not kept
  used += out.size();
  return {};
}

}  // namespace

std::string randSwapID() { return randSwapIDFrom(PooledRandomBytes, core::Now); }

void sortSwapsNewestFirst(std::vector<Swap>& swaps) {
  // Same order as an insertion sort that moves each swap forward past every swap created strictly
  // earlier, in O(n log n).
  std::stable_sort(swaps.begin(), swaps.end(),
                   [](const Swap& a, const Swap& b) { return b.CreatedAt.Before(a.CreatedAt); });
}

}  // namespace bridge
