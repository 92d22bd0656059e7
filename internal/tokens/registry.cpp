/*
 * Keeps token records in a map under one normalized text key, which Register and Lookup build
 * through the same helper so that their spellings meet. Validation and key building happen before
 * the lock is taken, leaving only the map access inside it. The free functions check for a null
 * registry and then forward to the methods.
 */
#include "internal/tokens/registry.h"

#include <mutex>
#include <utility>

namespace tokens {
namespace {

// Converts only a to z and passes other bytes through, so keys do not depend on the locale.
void AppendUpper(std::string& out, std::string_view s) {
  for (char c : s) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// "<NETWORK>|<ASSET>", both upper-cased.
std::string Key(std::string_view network, std::string_view asset) {
  std::string key;
  key.reserve(network.size() + 1 + asset.size());
  AppendUpper(key, network);
  key += '|';
  AppendUpper(key, asset);
  return key;
}

}  // namespace

core::Error Registry::Register(Info info) {
  if (info.Network.empty() || info.Asset.empty()) {
    return core::New("tokens: Network and Asset required");
  }
  if (info.Decimals < 0 || info.Decimals > kMaxDecimals) {
    return core::New("tokens: Decimals must be 0..30, got " + std::to_string(info.Decimals));
  }
  std::string key = Key(info.Network, info.Asset);
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::move(key), std::move(info));
  return {};
}

std::optional<Info> Registry::Lookup(std::string_view network, std::string_view asset) const {
  const std::string key = Key(network, asset);
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The copy is made while the shared lock is still held, so a later replacement cannot change
  // what the caller received.
  return it->second;
}

size_t Registry::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

core::Error Register(Registry* r, Info info) {
  if (r == nullptr) return core::New("tokens: Register on nil Registry");
  return r->Register(std::move(info));
}

std::optional<Info> Lookup(const Registry* r, std::string_view network, std::string_view asset) {
  if (r == nullptr) return std::nullopt;
  return r->Lookup(network, asset);
}

size_t Size(const Registry* r) { return r == nullptr ? 0 : r->Size(); }

}  // namespace tokens
