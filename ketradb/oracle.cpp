#include "ketradb/oracle.h"

#include <algorithm>

#include "core/context.h"
#include "ketradb/base/errors.h"
#include "ketradb/options.h"
#include "ketradb/txn.h"

namespace ketradb {

Oracle::Oracle(const Options& opt)
    : isManaged_(opt.managedTxns), detectConflicts_(opt.DetectConflicts) {
  readMark_.Init(stop_.get_token());
  txnMark_.Init(stop_.get_token());
}

Oracle::~Oracle() { Stop(); }

void Oracle::Stop() {
  stop_.request_stop();
  readMark_.Join();
  txnMark_.Join();
}

void Oracle::initAt(uint64_t maxVersion) {
  std::lock_guard lock(mu_);
  nextTxnTs_ = maxVersion;
  txnMark_.Done(maxVersion);
  readMark_.Done(maxVersion);
  lastDone_.store(maxVersion, std::memory_order_release);
  nextTxnTs_ += 1;
}

uint64_t Oracle::nextTs() {
  std::lock_guard lock(mu_);
  return nextTxnTs_;
}

uint64_t Oracle::readTs() {
  if (isManaged_) core::Fatal("ReadTs should not be retrieved for managed DB");
  uint64_t readTs;
  {
    std::lock_guard lock(mu_);
    readTs = lastDone_.load(std::memory_order_acquire);
    readMark_.Begin(readTs);
  }
  // Every commit up to readTs must be in the memtables before the first read: they are (commits
  // are applied in timestamp order, and readTs's is complete), but their committers may not have
  // marked them done yet. The wait only fails once the oracle is stopping (the database is
  // closing); reads then fail on their own.
  (void)txnMark_.WaitForMark(core::Context::Background(), readTs);
  return readTs;
}

bool Oracle::hasConflict(Txn& txn) const {
  std::lock_guard lock(txn.readsLock_);
  if (txn.reads_.empty()) return false;
  for (const committedTxn& ct : committedTxns_) {
    // A commit at or below the read timestamp is part of the snapshot.
    if (ct.ts <= txn.readTs_) continue;
    for (uint64_t ro : txn.reads_) {
      if (ct.conflictKeys.contains(ro)) return true;
    }
  }
  return false;
}

void Oracle::cleanupCommittedTransactions() {
  if (!detectConflicts_) return;
  const uint64_t maxReadTs = isManaged_ ? discardTs_ : readMark_.DoneUntil();
  AssertTrue(maxReadTs >= lastCleanupTs_);
  if (maxReadTs == lastCleanupTs_) return;
  lastCleanupTs_ = maxReadTs;
  std::erase_if(committedTxns_, [&](const committedTxn& ct) { return ct.ts <= maxReadTs; });
}

void Oracle::doneRead(Txn& txn) {
  if (!txn.doneRead_) {
    txn.doneRead_ = true;
    readMark_.Done(txn.readTs_);
  }
}

std::optional<uint64_t> Oracle::newCommitTs(Txn& txn) {
  std::lock_guard lock(mu_);
  if (hasConflict(txn)) return std::nullopt;

  uint64_t ts;
  if (!isManaged_) {
    doneRead(txn);
    cleanupCommittedTransactions();
    ts = nextTxnTs_;
    nextTxnTs_++;
    txnMark_.Begin(ts);
  } else {
    ts = txn.commitTs_;
  }
  AssertTrue(ts >= lastCleanupTs_);
  if (detectConflicts_) {
    committedTxns_.push_back(committedTxn{ts, std::move(txn.conflictKeys_)});
  }
  return ts;
}

void Oracle::doneCommit(uint64_t cts) {
  if (isManaged_) return;
  txnMark_.Done(cts);
  // After the mark: a reader that takes cts finds it done, or waits for nothing but older ones.
  uint64_t seen = lastDone_.load(std::memory_order_relaxed);
  while (seen < cts && !lastDone_.compare_exchange_weak(seen, cts, std::memory_order_acq_rel)) {
  }
}

void Oracle::setDiscardTs(uint64_t ts) {
  std::lock_guard lock(mu_);
  discardTs_ = ts;
  cleanupCommittedTransactions();
}

uint64_t Oracle::discardAtOrBelow() {
  if (isManaged_) {
    std::lock_guard lock(mu_);
    return discardTs_;
  }
  return readMark_.DoneUntil();
}

size_t Oracle::committedTxnCount() {
  std::lock_guard lock(mu_);
  return committedTxns_.size();
}

}  // namespace ketradb
