#include "internal/mchain/wallet_ids.h"

namespace mchain {

int64_t WalletIDSequence::Next(std::string_view network, int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = last_ms_.try_emplace(std::string(network), now_ms);
  if (!fresh) it->second = now_ms > it->second ? now_ms : it->second + 1;
  return it->second;
}

}  // namespace mchain
