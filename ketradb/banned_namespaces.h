#pragma once
// The banned-namespace set. With Options::NamespaceOffset >= 0 every key carries an 8-byte
// big-endian namespace at that offset; a namespace once banned (DB::BanNamespace) is refused on
// every write and read (ErrBannedKey) and skipped by iterators. Bans are kept in the database
// under "!ketrdb!banned" followed by the 8-byte big-endian namespace and loaded at open.
//
// Thread safety: every method may be called from any thread; checks take the shared lock, adds
// the exclusive one.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.h"

namespace ketradb {

struct txnDeps;

// "Namespace mode is not enabled": BanNamespace with NamespaceOffset < 0.
extern const core::Error ErrNamespaceMode;

class lockedKeys {
 public:
  void add(uint64_t ns);
  bool has(uint64_t ns) const;

  // ErrBannedKey when namespaces are on (offset >= 0), the key holds the whole 8-byte field at
  // `offset` and its namespace is banned; else null.
  core::Error isBanned(int offset, std::string_view key) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<uint64_t> keys_;  // guarded by mu_
};

// The stored key of namespace `ns`'s ban.
std::string bannedNsKey(uint64_t ns);

// Adds every stored ban to `set`, reading through a read-only transaction on `deps`. A stored ban
// key of another length is damage: an error (a ban must never be dropped silently). Errors
// wrapped "While setting banned keys".
core::Error setBannedNamespaces(const txnDeps& deps, lockedKeys& set);

}  // namespace ketradb
