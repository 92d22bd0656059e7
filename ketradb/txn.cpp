/*
 * Buffers a transaction's writes in memory and answers its reads from that buffer first, then from
 * committed data at the read timestamp. Set, SetEntry and Delete all pass through modify, which
 * validates the entry, charges it to the batch limits and stores it in pendingWrites_ for the
 * commit to send. Reads that go to the database leave a fingerprint in reads_, and writes leave
 * one in conflictKeys_ when conflict detection is on. Discard closes the transaction to further
 * use.
 */
#include "ketradb/txn.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>

#include "core/strings.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/options.h"
#include "ketradb/oracle.h"
#include "ketradb/txn_errors.h"

namespace ketradb {
namespace {

// The meta bits a caller may give a write; the others belong to the engine (value-log pointers
// and log-file transaction framing) and are cleared.
constexpr uint8_t kCallerMetaBits = kMetaDeleted | kMetaDiscardOlder | kMetaMergeEntry;

}  // namespace

// Equal keys give equal fingerprints, so a shared key cannot be missed, though different keys may
// collide and look like one.
uint64_t KeyFingerprint(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

Txn::Txn(const txnDeps& deps, bool update) : db_(deps) {
  update_ = update && !db_.opt->ReadOnly;
  managed_ = db_.orc->isManaged();
  // Room for the transaction-end marker from the start.
  count_ = 1;
  size_ = int64_t(kTxnKey.size()) + 10;
  if (!managed_) readTs_ = db_.orc->readTs();
}

// Requires managed mode, because otherwise this would overwrite the timestamp the constructor took
// from the oracle.
std::unique_ptr<Txn> Txn::NewAt(const txnDeps& deps, uint64_t readTs, bool update) {
  AssertTrue(deps.orc->isManaged());
  auto txn = std::make_unique<Txn>(deps, update);
  txn->readTs_ = readTs;
  return txn;
}

uint64_t Txn::now() const {
  if (db_.nowUnix) return db_.nowUnix();
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

core::Error Txn::Set(std::string_view key, std::string_view value) {
  Entry e;
  e.Key = key;
  e.Value = value;
  return modify(std::move(e));
}

core::Error Txn::SetEntry(Entry e) {
  e.meta &= kCallerMetaBits;
  // The commit assigns its timestamp only to entries whose version is 0, and any other version
  // makes it leave out the transaction marks and end marker.
  e.version = 0;
  e.offset = 0;
  e.hlen = 0;
  e.valThreshold = 0;
  return modify(std::move(e));
}

core::Error Txn::Delete(std::string_view key) {
  Entry e;
  e.Key = key;
  e.meta = kMetaDeleted;
  return modify(std::move(e));
}

// Totals change only when the entry fits, so a refused write costs nothing. Both limits are
// exclusive and count_ starts at 1 for the end marker: with maxBatchCount 10, the eighth write
// gives 9 and passes, the ninth gives 10 and fails.
core::Error Txn::checkSize(Entry& e) {
  const int64_t threshold = db_.valueThreshold ? db_.valueThreshold() : db_.opt->ValueThreshold;
  const int64_t count = count_ + 1;
  const int64_t size = size_ + e.EstimateSizeAndSetThreshold(threshold) + 10;
  if (count >= db_.opt->maxBatchCount || size >= db_.opt->maxBatchSize) return ErrTxnTooBig;
  count_ = count;
  size_ = size;
  return {};
}

core::Error Txn::modify(Entry e) {
  const Options& opt = *db_.opt;
  if (!update_) return ErrReadOnlyTxn;
  if (discarded_) return ErrDiscardedTxn;
  if (e.Key.empty()) return ErrEmptyKey;
  if (std::string_view(e.Key).starts_with(kInternalKeyPrefix)) return ErrInvalidKey;
  if (e.Key.size() > kMaxKeySize) return exceedsSize("Key", int64_t(kMaxKeySize), e.Key);
  if (int64_t(e.Value.size()) > opt.ValueLogFileSize) {
    return exceedsSize("Value", opt.ValueLogFileSize, e.Value);
  }
  if (opt.InMemory) {
    // Without a value log every value must stay inline: shorter than the threshold the entry
    // keeps (captured here, so that the write path decides with the same one).
    if (e.valThreshold == 0) {
      e.valThreshold = db_.valueThreshold ? db_.valueThreshold() : opt.ValueThreshold;
    }
    // With a threshold of 1024, 1023 bytes pass and 1024 are refused, reporting 1023 as the limit.
    if (int64_t(e.Value.size()) >= e.valThreshold) {
      return exceedsSize("Value", std::max<int64_t>(e.valThreshold - 1, 0), e.Value);
    }
  }
  if (db_.isBanned) {
    if (core::Error err = db_.isBanned(e.Key)) return err;
  }
  // Comes after the other checks because it charges the entry to the totals.
  if (core::Error err = checkSize(e)) return err;
  if (opt.DetectConflicts) conflictKeys_.insert(KeyFingerprint(e.Key));

  auto it = pendingWrites_.find(e.Key);
  if (it == pendingWrites_.end()) {
    std::string key = e.Key;
    pendingWrites_.emplace(std::move(key), std::move(e));
    return {};
  }
  // Different versions become different stored keys at commit, so the replaced write must be kept
  // too.
  if (it->second.version != e.version) duplicateWrites_.push_back(std::move(it->second));
  it->second = std::move(e);
  return {};
}

void Txn::addReadKey(std::string_view key) {
  if (!update_) return;
  const uint64_t fp = KeyFingerprint(key);
  std::lock_guard lock(readsLock_);
  reads_.push_back(fp);
}

core::Result<Item> Txn::Get(std::string_view key) {
  if (key.empty()) return core::Fail(ErrEmptyKey);
  if (discarded_) return core::Fail(ErrDiscardedTxn);
  if (db_.isBanned) {
    if (core::Error err = db_.isBanned(key)) return core::Fail(err);
  }
  if (update_) {
    if (auto it = pendingWrites_.find(key); it != pendingWrites_.end()) {
      const Entry& e = it->second;
      // A pending tombstone hides the committed value, so the lookup must stop here.
      if (IsDeletedOrExpired(e.meta, e.ExpiresAt, now())) return core::Fail(ErrKeyNotFound);
      // Already loaded: the pending value itself, at the transaction's read timestamp.
      return Item(std::string(key), e.Value, readTs_, e.ExpiresAt, e.meta, e.UserMeta, &db_);
    }
    // Only keys read from the database can conflict with other commits.
    addReadKey(key);
  }

  // With versions 3 and 8 stored and a read timestamp of 5, this finds version 3.
  auto vs = db_.reader->get(KeyWithTs(key, readTs_));
  if (!vs) return core::Fail(Wrapf(vs.error(), "DB::Get key: %s", core::Quote(key).c_str()));
  if (vs->Value.empty() && vs->Meta == 0) return core::Fail(ErrKeyNotFound);
  if (IsDeletedOrExpired(vs->Meta, vs->ExpiresAt, now())) return core::Fail(ErrKeyNotFound);
  return Item(std::string(key), std::move(vs->Value), vs->Version, vs->ExpiresAt, vs->Meta,
              vs->UserMeta, &db_);
}

void Txn::Discard() {
  if (discarded_) return;
  if (numIterators_.load(std::memory_order_relaxed) > 0) {
    core::Fatal("Unclosed iterator at time of Txn.Discard.");
  }
  discarded_ = true;
  // In managed mode the caller supplied the read timestamp, so the oracle has none to release.
  if (!managed_) db_.orc->doneRead(*this);
}

}  // namespace ketradb
