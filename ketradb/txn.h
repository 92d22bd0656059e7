#pragma once
// Txn: a transaction with snapshot isolation. It reads the database as of its read timestamp,
// keeps its writes to itself (the latest write of each key wins) and, at commit, takes a commit
// timestamp from the oracle, which refuses it with ErrConflict when a transaction that committed
// after its snapshot wrote a key it read. The commit timestamp becomes the version of every key
// it writes.
//
// A transaction is open from creation until Discard (explicit, at the end of Commit, or at
// destruction). Its read timestamp stays begun on the oracle's read watermark until its commit
// timestamp is assigned or it is discarded.
//
// Thread safety: a Txn belongs to one thread, except the read set (`reads_`, guarded by
// readsLock_), to which iterators may add from their own threads, and the open-iterator count.
//
// Errors of writes (first failure wins, in this order): ErrReadOnlyTxn, ErrDiscardedTxn;
// ErrEmptyKey, ErrInvalidKey; the size errors of a key longer than 65000 bytes, a value longer
// than ValueLogFileSize, or (in-memory) a value that would not stay inline; ErrBannedKey;
// ErrTxnTooBig.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "ketradb/base/entry.h"
#include "ketradb/base/iterator.h"
#include "ketradb/txn_deps.h"
#include "ketradb/txn_item.h"
#include "ketradb/txn_iterator.h"

namespace ketradb {

class Txn {
 public:
  // newTransaction: a read-only database forces `update` off. Unless the oracle is managed, the
  // read timestamp comes from it (waiting until every commit up to it is applied); managed
  // transactions are made with NewAt. REQUIRES: deps outlives the transaction.
  Txn(const txnDeps& deps, bool update);
  // Managed mode: a transaction reading at `readTs`.
  static std::unique_ptr<Txn> NewAt(const txnDeps& deps, uint64_t readTs, bool update);
  ~Txn() { Discard(); }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // Writes `value` under `key` (no flags).
  core::Error Set(std::string_view key, std::string_view value);
  // Writes `e` (Key is the user key; Value, ExpiresAt, UserMeta and meta as given).
  core::Error SetEntry(Entry e);
  // Writes a tombstone for `key`.
  core::Error Delete(std::string_view key);

  // The newest version of `key` visible to this transaction: its own pending write first (then
  // with version = ReadTs()), else the committed version at ReadTs(). ErrKeyNotFound when none,
  // deleted or expired; ErrEmptyKey, ErrDiscardedTxn, ErrBannedKey; a read error wrapped
  // "DB::Get key: <quoted key>".
  core::Result<Item> Get(std::string_view key);

  // An iterator over the database as this transaction sees it (txn_iterator.h), its pending
  // writes included. A discarded transaction is a programming error that stops the process
  // ("This transaction has been discarded. Create a new one"). REQUIRES: the iterator is closed
  // before the transaction is discarded.
  std::unique_ptr<TxnIterator> NewIterator(IteratorOptions opt = DefaultIteratorOptions());
  // An iterator over every version of `key` (newest first; reverse: oldest first).
  // REQUIRES: opt.Prefix is empty (else the process stops with "opt.Prefix should be nil for
  // NewKeyIterator.").
  std::unique_ptr<TxnIterator> NewKeyIterator(std::string_view key,
                                              IteratorOptions opt = DefaultIteratorOptions());

  // Commits the pending writes and waits until they are applied; always discards the
  // transaction. No pending writes: succeeds and writes nothing. ErrCommitDiscardedTxn,
  // ErrManagedTxn (managed mode without a commit timestamp), ErrConflict, or the write's error.
  core::Error Commit();
  // As Commit, but returns once the request is queued; `cb` later receives the outcome on a
  // thread of the database's callback runner. REQUIRES: cb is not null.
  void CommitWith(std::function<void(core::Error)> cb);
  // Managed mode: commits with `commitTs` as the version (Commit, or CommitWith when `cb` is set).
  core::Error CommitAt(uint64_t commitTs, std::function<void(core::Error)> cb = nullptr);

  // Ends the transaction: later writes and reads fail with ErrDiscardedTxn. Idempotent.
  // An iterator still open is a programming error ("Unclosed iterator at time of
  // Txn.Discard.").
  void Discard();

  uint64_t ReadTs() const { return readTs_; }
  bool isUpdate() const { return update_; }

  // The engine's side (its iterators and tests; not for users of the engine):
  //
  // For the transaction's iterators: a source over the pending writes, each exposed as
  // KeyWithTs(user key, ReadTs()) with version ReadTs(); ascending or (`reversed`) descending.
  // Null when the transaction is read-only or has no pending writes.
  std::unique_ptr<Iterator> newPendingWritesIterator(bool reversed) const;
  // Records a read of `key` (read-write transactions only).
  void addReadKey(std::string_view key);
  // Open iterators on this transaction.
  void incrIterators() { numIterators_.fetch_add(1, std::memory_order_relaxed); }
  void decrIterators() { numIterators_.fetch_sub(1, std::memory_order_relaxed); }
  const txnDeps& deps() const { return db_; }

 private:
  friend class Oracle;
  friend class TxnIterator;
  // The commit's second half: waits for the request, marks the commit done, returns its outcome.
  using CommitCallback = std::function<core::Error()>;

  core::Error modify(Entry e);
  core::Error checkSize(Entry& e);
  core::Error commitPrecheck() const;
  core::Result<CommitCallback> commitAndSend();
  uint64_t now() const;

  uint64_t readTs_ = 0;
  uint64_t commitTs_ = 0;  // managed mode: supplied by the caller
  int64_t size_ = 0;
  int64_t count_ = 0;
  const txnDeps& db_;

  std::mutex readsLock_;
  std::vector<uint64_t> reads_;                // guarded by readsLock_: fingerprints of keys read
  std::unordered_set<uint64_t> conflictKeys_;  // fingerprints of keys written (DetectConflicts)

  std::map<std::string, Entry, std::less<>> pendingWrites_;  // user key -> latest write
  std::vector<Entry> duplicateWrites_;  // replaced writes that carried another version

  std::atomic<int32_t> numIterators_{0};
  bool discarded_ = false;
  bool doneRead_ = false;
  bool update_ = false;
  bool managed_ = false;
};

// The fingerprint of a user key in read and conflict sets: a fast 64-bit hash that never leaves
// the process.
uint64_t KeyFingerprint(std::string_view key);

}  // namespace ketradb
