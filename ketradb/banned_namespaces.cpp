/*
 * Answers whether a key's namespace is banned from an in-memory set, and fills that set from ban
 * records stored in the database. A record carries its namespace in its key, as eight big-endian
 * bytes after a fixed prefix. bannedNsKey writes that form, and setBannedNamespaces reads it back
 * with the same decoder isBanned uses on ordinary keys.
 */
#include "ketradb/banned_namespaces.h"

#include <mutex>

#include "core/strings.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/txn.h"
#include "ketradb/txn_errors.h"
#include "ketradb/txn_run.h"

namespace ketradb {

const core::Error ErrNamespaceMode = core::Error::New("Namespace mode is not enabled");

namespace {

// Needs at least 8 bytes. The cast stops a byte such as 0xff from being sign-extended over the
// bits already gathered.
uint64_t readBigEndian(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

}  // namespace

void lockedKeys::add(uint64_t ns) {
  std::unique_lock lock(mu_);
  keys_.insert(ns);
}

bool lockedKeys::has(uint64_t ns) const {
  std::shared_lock lock(mu_);
  return keys_.contains(ns);
}

core::Error lockedKeys::isBanned(int offset, std::string_view key) const {
  // Must come before the length test: size_t(-1) + 8 wraps round to 7.
  if (offset < 0) return {};
  // A key that holds the whole namespace field is checked, including one that ends with it.
  if (key.size() < size_t(offset) + 8) return {};
  if (has(readBigEndian(key.substr(size_t(offset), 8)))) return ErrBannedKey;
  return {};
}

std::string bannedNsKey(uint64_t ns) {
  std::string k(kBannedNsKey);
  for (int shift = 56; shift >= 0; shift -= 8) k.push_back(char((ns >> shift) & 0xff));
  return k;
}

core::Error setBannedNamespaces(const txnDeps& deps, lockedKeys& set) {
  core::Error err = View(deps, [&](Txn& txn) -> core::Error {
    IteratorOptions io;
    io.InternalAccess = true;
    io.PrefetchValues = false;
    io.Prefix = std::string(kBannedNsKey);
    auto it = txn.NewIterator(io);
    for (it->Rewind(); it->Valid(); it->Next()) {
      const std::string_view key = it->Item().Key();
      // readBigEndian reads 8 bytes unchecked, so the length is settled first. Bans added before a
      // bad record stay in the set.
      if (key.size() != kBannedNsKey.size() + 8) {
        core::Error bad = Errorf("a banned namespace record with a key of %zu bytes: %s",
                                 key.size(), core::Quote(key).c_str());
        it->Close();
        return bad;
      }
      set.add(readBigEndian(key.substr(kBannedNsKey.size())));
    }
    core::Error iterErr = it->Err();
    it->Close();
    return iterErr;
  });
  return WrapText(err, "While setting banned keys");
}

}  // namespace ketradb
