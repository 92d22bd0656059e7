#pragma once
// Oracle: hands out read and commit timestamps and decides conflicts between transactions.
//
// Two watermarks: readMark ("ketradb.PendingReads") has every read timestamp still used by a live
// transaction begun; txnMark ("ketradb.TxnTimestamp") has every commit timestamp begun from its
// assignment until its write has reached the memtables (or failed). A new reader takes the
// largest commit timestamp whose write has completed (doneCommit) and waits until txnMark is done
// up to it, so it sees every commit acknowledged before it began (its own earlier ones too).
// Commits still being written are concurrent with it and stay out of its snapshot (they conflict
// with its reads as any later commit does): a reader never waits for a sync that is not its
// business. Commits are applied in timestamp order, so the wait only covers the short moment in
// which the committers of a batch written already mark their timestamps done.
//
// Conflicts (with DetectConflicts): each commit leaves (commit ts, fingerprints of the keys it
// wrote) in committedTxns. A transaction conflicts when it read a key whose fingerprint is in an
// entry with a timestamp above its read timestamp. Entries at or below readMark's DoneUntil (in
// managed mode: the discard timestamp) can no longer conflict with a live reader and are dropped
// at the next commit.
//
// Managed mode (managedTxns): the caller supplies read and commit timestamps; the oracle hands
// out none and touches neither watermark for them.
//
// Thread safety: every method may be called from any thread. mu_ serialises timestamp
// assignment and the conflict table; writeChLock() is held by a commit from its commit-timestamp
// assignment until its request is queued, so requests reach the write queue in timestamp order.
// The read set of a transaction is read under its own readsLock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include "ketradb/watermark.h"

namespace ketradb {

struct Options;
class Txn;

class Oracle {
 public:
  // Reads isManaged from opt.managedTxns and detectConflicts from opt.DetectConflicts; starts
  // both watermark tasks.
  explicit Oracle(const Options& opt);
  // Stops the watermark tasks.
  ~Oracle();
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // At open: the largest version stored becomes done on both watermarks and the next commit
  // timestamp is one above it. REQUIRES: called once, before any transaction.
  void initAt(uint64_t maxVersion);

  // Fires the watermarks' stop signal and joins their tasks. Idempotent.
  void Stop();

  // A read timestamp (begun on readMark): the last completed commit, once every commit up to it
  // is applied.
  // Managed mode: a programming error ("ReadTs should not be retrieved for managed DB").
  uint64_t readTs();
  // The next commit timestamp to be assigned.
  uint64_t nextTs();

  // The commit timestamp for `txn`, or none when it conflicts (nothing assigned then). Unless
  // managed, releases the transaction's read timestamp and begins the commit timestamp on
  // txnMark. REQUIRES: the caller holds writeChLock().
  std::optional<uint64_t> newCommitTs(Txn& txn);
  // The transaction's read timestamp is no longer used. Once per transaction (later calls do
  // nothing). Not for managed mode.
  void doneRead(Txn& txn);
  // The write of commit timestamp `cts` has completed or failed. Not for managed mode.
  void doneCommit(uint64_t cts);

  // Managed mode: versions at or below `ts` are no longer read.
  void setDiscardTs(uint64_t ts);
  uint64_t discardAtOrBelow();

  std::mutex& writeChLock() { return writeChLock_; }
  WaterMark& readMark() { return readMark_; }
  WaterMark& txnMark() { return txnMark_; }
  bool isManaged() const { return isManaged_; }

  // Number of commits kept for conflict checks (for tests and statistics).
  size_t committedTxnCount();

 private:
  struct committedTxn {
    uint64_t ts;
    std::unordered_set<uint64_t> conflictKeys;
  };

  // REQUIRES: mu_ held.
  bool hasConflict(Txn& txn) const;
  void cleanupCommittedTransactions();

  const bool isManaged_;
  const bool detectConflicts_;

  std::mutex mu_;
  std::mutex writeChLock_;
  uint64_t nextTxnTs_ = 0;  // guarded by mu_
  // The largest commit timestamp given to doneCommit (or the start): read under mu_ by readTs so
  // that read timestamps begin on readMark in non-decreasing order.
  std::atomic<uint64_t> lastDone_{0};
  uint64_t discardTs_ = 0;                   // guarded by mu_; managed mode only
  std::vector<committedTxn> committedTxns_;  // guarded by mu_; in commit order
  uint64_t lastCleanupTs_ = 0;               // guarded by mu_

  std::stop_source stop_;
  WaterMark txnMark_{"ketradb.TxnTimestamp"};
  WaterMark readMark_{"ketradb.PendingReads"};
};

}  // namespace ketradb
