#pragma once
// The storage engine's public interface: everything a user of the engine needs, and nothing
// else. Include this header only; the engine's other headers are its internals.
//
//   auto db = ketradb::DB::Open(ketradb::DefaultOptions("/var/lib/app/db").WithSyncWrites(true));
//   if (!db) { ... db.error().Message() ... }
//   core::Error err = (*db)->Update([&](ketradb::Txn& txn) { return txn.Set("k", "v"); });
//   err = (*db)->View([&](ketradb::Txn& txn) -> core::Error {
//     auto item = txn.Get("k");               // ketradb::ErrKeyNotFound when absent
//     if (!item) return item.error();
//     return item->Value([](std::string_view v) { ...; return core::Error(); });
//   });
//   (*db)->Close();
//
// What it offers:
//   - Options (options.h): DefaultOptions(dir) and the With... builders.
//   - DB: Open, Close, transactions (NewTransaction, View, Update), MaxVersion, Stats.
//   - Txn (txn.h): snapshot-isolated reads and writes: Set, SetEntry, Delete, Get, NewIterator,
//     NewKeyIterator, Commit, CommitWith, Discard. A commit fails with ErrConflict when another
//     transaction committed, after this one's snapshot, a write to a key this one read; callers
//     retry the whole transaction.
//   - Item (txn_item.h): Key, Version, UserMeta, ExpiresAt, Value/ValueCopy.
//   - TxnIterator and IteratorOptions (txn_iterator.h): ordered scans, prefixes, reverse.
//   - The errors below, tested with err.Is(...).
//
// Thread safety: a DB may be used from any number of threads at once. A Txn and the iterators
// and items it hands out belong to one thread at a time. Value bytes passed to callbacks are
// valid only during the callback.
//
// Contracts: close every iterator before its transaction commits or is discarded (else the
// process stops: "Unclosed iterator at time of Txn.Discard."), and finish every transaction
// before closing the database. A database directory is used by one open DB at a
// time (a second open fails with the directory lock's message).
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"
#include "ketradb/base/errors.h"
#include "ketradb/db_stats.h"
#include "ketradb/options.h"
#include "ketradb/txn.h"
#include "ketradb/txn_errors.h"
#include "ketradb/txn_item.h"
#include "ketradb/txn_iterator.h"

namespace ketradb {

// Errors a user may meet besides those of txn_errors.h (ErrKeyNotFound, ErrConflict,
// ErrEmptyKey, ErrInvalidKey, ErrReadOnlyTxn, ErrDiscardedTxn, ErrTxnTooBig, ErrBannedKey,
// ErrCommitDiscardedTxn):
//   ErrDBClosed ("DB Closed"): the database is closed or closing.
//   ErrBlockedWrites ("Writes are blocked, possibly due to DropAll or Close"): a commit while the
//   database closes, or on a read-only database.
extern const core::Error ErrBlockedWrites;

class DB {
 public:
  virtual ~DB() = default;  // closes the database (errors dropped) if Close was not called

  // Opens (creating, unless read-only) the database in opt.Dir / opt.ValueDir, replaying what a
  // crash left behind. Errors: invalid options; "Invalid Dir: %q"; "Cannot find directory %q for
  // read-only open"; "Error Creating Dir: %q"; "Cannot acquire directory lock on %q.  Another
  // process is using this ketradb database."; damaged or unreadable files. A failed open leaves
  // nothing running and no lock held.
  static core::Result<std::unique_ptr<DB>> Open(Options opt);

  // Waits for queued writes, flushes the memtable, closes every file and releases the lock.
  // Only the first call does the work; later calls return no error. Afterwards reads fail with
  // ErrDBClosed and commits with ErrBlockedWrites or ErrDBClosed. Errors wrapped "DB.Close".
  virtual core::Error Close() = 0;
  virtual bool IsClosed() const = 0;

  // A transaction reading the database as of now; `update` makes it read-write (forced off on a
  // read-only database). The caller commits or discards it (destruction discards).
  virtual std::unique_ptr<Txn> NewTransaction(bool update) = 0;
  // Runs fn in a read-only transaction and returns fn's error. ErrDBClosed after close.
  virtual core::Error View(const std::function<core::Error(Txn&)>& fn) = 0;
  // Runs fn in a read-write transaction: fn's error is returned and nothing is written;
  // otherwise the result of the commit (ErrConflict: retry). ErrDBClosed after close.
  virtual core::Error Update(const std::function<core::Error(Txn&)>& fn) = 0;

  // The largest version (commit timestamp) stored so far.
  virtual uint64_t MaxVersion() const = 0;

  // What an operator watches (db_stats.h): per level its table count and size, the level-0
  // stall limit and the stalls met, the value log's bytes, the compactions done. Once closed:
  // no levels and every count zero. REQUIRES: not called while Close runs.
  virtual DBStats Stats() const = 0;

 protected:
  DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
};

}  // namespace ketradb
