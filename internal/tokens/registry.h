#pragma once
// The token registry: for an asset on a network, whether it is the network's native coin or a
// token contract, and how many decimals its smallest unit has.
//
// Keys are the network and the asset, each upper-cased, joined by "|": lookups ignore ASCII case
// in both parts, while a stored Info keeps the spelling it was registered with. A later
// registration of the same key replaces the earlier one.
//
// The registry is filled once at start-up (DefaultRegistry) and read-only afterwards; it is
// shared by the HTTP handlers and every driver.
//
// Thread safety: every method may be called from any thread; Register takes the lock
// exclusively, Lookup and Size take it shared. The free functions below also accept an absent
// (null) registry.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tokens {

inline constexpr int kMaxDecimals = 30;

struct Info {
  std::string Network;
  std::string Asset;
  std::string Contract;  // empty for a native coin, else the contract address as 0x-prefixed hex
  int Decimals = 0;      // 0..kMaxDecimals

  // True exactly when Contract is empty.
  bool IsNative() const { return Contract.empty(); }
  bool operator==(const Info&) const = default;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Validates and stores `info`. Errors, in this order: "tokens: Network and Asset required" when
  // either is empty; "tokens: Decimals must be 0..30, got <d>" when Decimals is out of range. A
  // failed registration leaves the registry unchanged.
  core::Error Register(Info info);

  // A copy of the Info stored under (network, asset), compared ignoring ASCII case.
  std::optional<Info> Lookup(std::string_view network, std::string_view asset) const;

  // Number of entries.
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Info, std::less<>> entries_;  // guarded by mu_
};

// A new registry holding the built-in table (38 entries), each row passed through Register.
std::shared_ptr<Registry> DefaultRegistry();

// The same operations on a registry that may be absent: Register fails with
// "tokens: Register on nil Registry", Lookup finds nothing, Size is 0.
core::Error Register(Registry* r, Info info);
std::optional<Info> Lookup(const Registry* r, std::string_view network, std::string_view asset);
size_t Size(const Registry* r);

}  // namespace tokens
