/*
 * Tracks which payout nonces each sender holds on each network and reserves a free one for a swap.
 * Rebuild sorts the listed swaps into live and released holders, and where_ leads from a swap back
 * to its entry. Reserve rebuilds the book when the generation changes, chooses a nonce by the
 * book's answers, patches it into the store and records it with Hold.
 */
#include "service/drivers/payout_nonces.h"

#include <iterator>

#include "core/strings.h"
#include "service/drivers/refund_driver.h"
#include "service/drivers/signing_driver.h"

namespace bridge {

std::string PayoutSenderKey(std::string_view network, std::string_view sender) {
  // The newline keeps the parts apart: without it, network "A" with sender "b1" and network "Ab"
  // with sender "1" would share a key. Only the sender is lowercased, so the network's letter case
  // still counts.
  std::string key(network);
  key += '\n';
  key += core::ToLower(sender);
  return key;
}

std::string PayoutSenderKey(const Swap& swap) {
  const ReleaseSigning who = resolveReleaseSigning(swap);
  if (who.Sender.empty()) return {};
  return PayoutSenderKey(swap.DestinationNetwork, who.Sender);
}

PayoutNonceRules DriverPayoutNonceRules() {
  return PayoutNonceRules{
      .sender_key = [](const Swap& s) { return PayoutSenderKey(s); },
      .released = PayoutNonceReleased,
  };
}

bool PayoutNonceReleased(const Swap& swap) {
  if (swap.Status == SwapStatus::kRefunded) return true;
  if (swap.Status != SwapStatus::kRefunding) return false;
  return !swap.RefundRawTx.empty() || swap.LastError.starts_with(kRefundImpossiblePrefix);
}

void PayoutNonceBook::Rebuild(const std::vector<Swap>& swaps, uint64_t generation) {
  senders_.clear();
  where_.clear();
  for (const Swap& s : swaps) {
    if (!s.DestNonce) continue;
    std::string key = PayoutSenderKey(s);
    if (key.empty()) continue;
    const bool released = PayoutNonceReleased(s);
    Sender& sender = senders_[key];
    (released ? sender.released : sender.live)[*s.DestNonce].insert(s.ID);
    where_[s.ID] = Holding{std::move(key), *s.DestNonce, released};
  }
  // Runs are not built here: the first FirstUnheld for a sender derives them from its live nonces.
  for (auto& [key, sender] : senders_) sender.runs_stale = true;
  built_ = true;
  generation_ = generation;
}

bool PayoutNonceBook::HeldByOther(const std::string& key, uint64_t nonce,
                                  std::string_view id) const {
  auto sender = senders_.find(key);
  if (sender == senders_.end()) return false;
  auto holders = sender->second.live.find(nonce);
  if (holders == sender->second.live.end()) return false;
  for (const std::string& holder : holders->second) {
    if (holder != id) return true;
  }
  return false;
}

uint64_t PayoutNonceBook::FirstUnheld(const std::string& key, uint64_t from) {
  auto found = senders_.find(key);
  if (found == senders_.end()) return from;
  Sender& s = found->second;
  if (s.runs_stale) {
    s.runs.clear();
    for (const auto& [nonce, holders] : s.live) AddToRuns(s, nonce);
    s.runs_stale = false;
  }
  // With 3, 4, 5 and 8 live the runs are 3->6 and 8->9. From 4, the step back lands on 3->6 and
  // the answer is 6; from 6 it lands there too, but 6 is past the run and is free itself.
  auto run = s.runs.upper_bound(from);  // the first run starting after `from`
  if (run == s.runs.begin()) return from;
  --run;
  return from < run->second ? run->second : from;
}

// Keeps runs from overlapping or touching, so that the end of one run is always a free nonce and
// FirstUnheld needs to look at only one. Adding 7 to 3->7 and 8->9 closes the gap and leaves 3->9.
void PayoutNonceBook::AddToRuns(Sender& s, uint64_t nonce) {
  auto next = s.runs.upper_bound(nonce);
  if (next != s.runs.begin()) {
    auto prev = std::prev(next);
    if (nonce < prev->second) return;  // already inside a run
    if (prev->second == nonce) {
      // Extends the run before it, and joins the one after it when that starts right behind.
      prev->second = nonce + 1;
      if (next != s.runs.end() && next->first == nonce + 1) {
        prev->second = next->second;
        s.runs.erase(next);
      }
      return;
    }
  }
  // A run is keyed by its first nonce, so growing it downwards means replacing the entry: adding 4
  // to 5->6 gives 4->6.
  if (next != s.runs.end() && next->first == nonce + 1) {
    const uint64_t end = next->second;
    s.runs.erase(next);
    s.runs.emplace(nonce, end);
    return;
  }
  s.runs.emplace(nonce, nonce + 1);
}

std::vector<std::string> PayoutNonceBook::Released(const std::string& key, uint64_t nonce) const {
  auto sender = senders_.find(key);
  if (sender == senders_.end()) return {};
  auto holders = sender->second.released.find(nonce);
  if (holders == sender->second.released.end()) return {};
  return {holders->second.begin(), holders->second.end()};
}

void PayoutNonceBook::Hold(const std::string& key, uint64_t nonce, const std::string& id) {
  // Must come before the references below are taken, since it may erase the very holder set they
  // would point to. It also clears a released entry, so a restored payout is listed once.
  Drop(id);
  Sender& s = senders_[key];
  std::set<std::string>& holders = s.live[nonce];
  if (holders.empty() && !s.runs_stale) AddToRuns(s, nonce);
  holders.insert(id);
  where_[id] = Holding{key, nonce, false};
}

void PayoutNonceBook::Drop(const std::string& id) {
  auto it = where_.find(id);
  if (it == where_.end()) return;
  auto sender = senders_.find(it->second.key);
  if (sender != senders_.end()) {
    Sender& s = sender->second;
    Holders& from = it->second.released ? s.released : s.live;
    auto holders = from.find(it->second.nonce);
    if (holders != from.end()) {
      holders->second.erase(id);
      if (holders->second.empty()) {
        from.erase(holders);
        // Losing a nonce could split a run, so the runs are rebuilt later instead. Released nonces
        // are never in them.
        if (!it->second.released) s.runs_stale = true;
      }
    }
  }
  where_.erase(it);
}

core::Result<NonceReservation> BookNonceReserver::Reserve(const core::Context& ctx,
                                                          const NonceRequest& req) {
  using Outcome = NonceReservation::Outcome;
  // Held through the store calls as well, so no other reservation here can choose the same nonce
  // before this one is recorded.
  std::lock_guard lock(mu_);
  if (!book_.Fresh(req.generation)) {
    core::Result<std::vector<Swap>> all = store_->List(ctx, SwapFilter{});
    if (!all) return core::Fail(core::Wrap(all.error(), "list swaps for nonces: "));
    book_.Rebuild(*all, req.generation);
  }
  const std::string& key = req.sender_key;
  auto taken = [&](uint64_t n) -> core::Result<bool> {
    if (book_.HeldByOther(key, n, req.swap_id)) return true;
    // A payout seen released left its nonce free, unless an operator has restored it since.
    for (const std::string& id : book_.Released(key, n)) {
      if (id == req.swap_id) continue;
      core::Result<Swap> now = store_->Get(ctx, id);
      if (!now) return core::Fail(core::Wrap(now.error(), "read refunded payout for nonces: "));
      if (!PayoutNonceReleased(*now) && now->DestNonce == n && PayoutSenderKey(*now) == key) {
        // Moves the payout back to live, so later lookups skip this nonce without reading the
        // store. Released returned a copy, so changing the book inside the loop is fine.
        book_.Hold(key, n, id);
        return true;
      }
    }
    return false;
  };
  auto chosen = ChoosePayoutNonce(req.own, req.pending, taken,
                                  [&](uint64_t from) { return book_.FirstUnheld(key, from); });
  if (!chosen || chosen->outcome != Outcome::kReserved) return chosen;
  bool applied = false;
  core::Result<Swap> stored = store_->Patch(ctx, req.swap_id, [&](Swap& s) {
    // Reset on entry, so that if the store runs the change again, only the last run counts.
    applied = false;
    if (!req.still_ours(s)) return;
    s.DestNonce = chosen->nonce;
    applied = true;
  });
  // A failed write may still have landed: the nonce counts as held either way (at worst it is
  // skipped until the book is read again).
  if (!stored || applied) book_.Hold(key, chosen->nonce, req.swap_id);
  if (!stored) return core::Fail(core::Wrap(stored.error(), "record payout nonce: "));
  if (!applied) return NonceReservation{.outcome = Outcome::kLeftClaim};
  return chosen;
}

}  // namespace bridge
