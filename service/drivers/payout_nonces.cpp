#include "service/drivers/payout_nonces.h"

#include "core/strings.h"
#include "service/drivers/signing_driver.h"

namespace bridge {

std::string PayoutSenderKey(std::string_view network, std::string_view sender) {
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

void PayoutNonceBook::Rebuild(const std::vector<Swap>& swaps, uint64_t generation) {
  live_.clear();
  released_.clear();
  where_.clear();
  for (const Swap& s : swaps) {
    if (!s.DestNonce) continue;
    std::string key = PayoutSenderKey(s);
    if (key.empty()) continue;
    const bool released = s.Status == SwapStatus::kRefunding || s.Status == SwapStatus::kRefunded;
    (released ? released_ : live_)[key][*s.DestNonce].insert(s.ID);
    where_[s.ID] = Holding{std::move(key), *s.DestNonce, released};
  }
  built_ = true;
  generation_ = generation;
}

bool PayoutNonceBook::HeldByOther(const std::string& key, uint64_t nonce,
                                  std::string_view id) const {
  auto sender = live_.find(key);
  if (sender == live_.end()) return false;
  auto holders = sender->second.find(nonce);
  if (holders == sender->second.end()) return false;
  for (const std::string& holder : holders->second) {
    if (holder != id) return true;
  }
  return false;
}

std::vector<std::string> PayoutNonceBook::Released(const std::string& key, uint64_t nonce) const {
  auto sender = released_.find(key);
  if (sender == released_.end()) return {};
  auto holders = sender->second.find(nonce);
  if (holders == sender->second.end()) return {};
  return {holders->second.begin(), holders->second.end()};
}

void PayoutNonceBook::Hold(const std::string& key, uint64_t nonce, const std::string& id) {
  Drop(id);
  live_[key][nonce].insert(id);
  where_[id] = Holding{key, nonce, false};
}

void PayoutNonceBook::Drop(const std::string& id) {
  auto it = where_.find(id);
  if (it == where_.end()) return;
  Holders& from = it->second.released ? released_ : live_;
  auto sender = from.find(it->second.key);
  if (sender != from.end()) {
    auto holders = sender->second.find(it->second.nonce);
    if (holders != sender->second.end()) {
      holders->second.erase(id);
      if (holders->second.empty()) sender->second.erase(holders);
    }
    if (sender->second.empty()) from.erase(sender);
  }
  where_.erase(it);
}

}  // namespace bridge
