#pragma once
// View and Update: run a function in a transaction that is always discarded afterwards.
//
// Thread safety: any thread; each call has its own transaction.
#include <functional>

#include "core/error.h"
#include "ketradb/txn.h"
#include "ketradb/txn_deps.h"

namespace ketradb {

// Runs fn in a read-only transaction (managed mode: reading at 2^64 - 1) and returns its error.
// ErrDBClosed after close.
core::Error View(const txnDeps& db, const std::function<core::Error(Txn&)>& fn);

// Runs fn in a read-write transaction: fn's error is returned and nothing is written; otherwise
// the result of Commit. ErrDBClosed after close. Managed mode: a programming error ("Update can
// only be used with managedDB=false.").
core::Error Update(const txnDeps& db, const std::function<core::Error(Txn&)>& fn);

}  // namespace ketradb
