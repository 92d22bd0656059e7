// The commit of a transaction: timestamp assignment and conflict check, the batch handed to the
// write queue in commit-timestamp order, and the wait for its outcome.
#include <thread>

#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/log_entry.h"
#include "ketradb/base/meta.h"
#include "ketradb/oracle.h"
#include "ketradb/txn.h"
#include "ketradb/txn_callbacks.h"
#include "ketradb/txn_errors.h"

namespace ketradb {

core::Error Txn::commitPrecheck() const {
  if (discarded_) return ErrCommitDiscardedTxn;
  bool keepTogether = true;
  for (const auto& [key, e] : pendingWrites_) keepTogether &= e.version == 0;
  for (const Entry& e : duplicateWrites_) keepTogether &= e.version == 0;
  // Entries without versions of their own take the commit timestamp: managed mode must have one.
  if (keepTogether && managed_ && commitTs_ == 0) return ErrManagedTxn;
  return {};
}

core::Result<Txn::CommitCallback> Txn::commitAndSend() {
  Oracle& orc = *db_.orc;
  std::unique_lock writeLock(orc.writeChLock());

  const std::optional<uint64_t> ts = orc.newCommitTs(*this);
  if (!ts) return core::Fail(ErrConflict);
  const uint64_t commitTs = *ts;

  bool keepTogether = true;
  auto setVersion = [&](Entry& e) {
    if (e.version == 0) {
      e.version = commitTs;
    } else {
      keepTogether = false;
    }
  };
  for (auto& [key, e] : pendingWrites_) setVersion(e);
  for (Entry& e : duplicateWrites_) setVersion(e);

  // The transaction ends with this commit: its entries move into the batch.
  std::vector<Entry> entries;
  entries.reserve(pendingWrites_.size() + duplicateWrites_.size() + 1);
  auto add = [&](Entry&& e, std::string_view userKey) {
    e.Key = KeyWithTs(userKey, e.version);
    if (keepTogether) e.meta |= kMetaTxnMember;
    entries.push_back(std::move(e));
  };
  for (auto& [key, e] : pendingWrites_) add(std::move(e), key);
  for (Entry& e : duplicateWrites_) {
    std::string userKey = std::move(e.Key);
    add(std::move(e), userKey);
  }
  pendingWrites_.clear();
  duplicateWrites_.clear();
  if (keepTogether) entries.push_back(TxnEndMarker(commitTs));  // stops on commitTs 0

  // The sink marks the commit timestamp done once the write is over (before the wait returns).
  auto req = db_.sink->sendToWriteCh(std::move(entries), managed_ ? 0 : commitTs);
  if (!req) {
    if (!managed_) orc.doneCommit(commitTs);
    return core::Fail(req.error());
  }
  writeLock.unlock();

  // The request is queued in timestamp order; waiting for it needs no lock.
  auto handle = std::make_shared<RequestHandle>(std::move(*req));
  return CommitCallback([handle]() -> core::Error { return handle->Wait(); });
}

core::Error Txn::Commit() {
  if (pendingWrites_.empty()) {
    Discard();  // releases the read timestamp
    return {};
  }
  if (core::Error err = commitPrecheck()) return err;
  auto done = commitAndSend();
  core::Error err = done ? (*done)() : done.error();
  Discard();
  return err;
}

void Txn::CommitWith(std::function<void(core::Error)> cb) {
  AssertTrue(cb != nullptr);
  // The callback never runs on the committing thread: it may take locks that thread holds.
  auto run = [this](std::function<void()> fn) {
    if (db_.callbacks) {
      db_.callbacks->Run(std::move(fn));
    } else {
      std::thread(std::move(fn)).detach();
    }
  };
  if (pendingWrites_.empty()) {
    Discard();
    run([cb = std::move(cb)] { cb(core::Error()); });
    return;
  }
  if (core::Error err = commitPrecheck()) {
    run([cb = std::move(cb), err] { cb(err); });
    return;
  }
  auto done = commitAndSend();
  Discard();
  if (!done) {
    run([cb = std::move(cb), err = done.error()] { cb(err); });
    return;
  }
  run([cb = std::move(cb), done = std::move(*done)] { cb(done()); });
}

core::Error Txn::CommitAt(uint64_t commitTs, std::function<void(core::Error)> cb) {
  AssertTrue(managed_);
  commitTs_ = commitTs;
  if (!cb) return Commit();
  CommitWith(std::move(cb));
  return {};
}

}  // namespace ketradb
