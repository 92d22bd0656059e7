/*
 * Wraps a caller's function in one transaction: View discards it whatever the function returns,
 * Update commits it on success, and both refuse a closed database before a transaction exists.
 */
#include "ketradb/txn_run.h"

#include <limits>

#include "ketradb/oracle.h"
#include "ketradb/txn_errors.h"

namespace ketradb {

core::Error View(const txnDeps& db, const std::function<core::Error(Txn&)>& fn) {
  // isClosed may be unset; the database then counts as open.
  if (db.isClosed && db.isClosed()) return ErrDBClosed;
  std::unique_ptr<Txn> txn = db.orc->isManaged()
                                 ? Txn::NewAt(db, std::numeric_limits<uint64_t>::max(), false)
                                 : std::make_unique<Txn>(db, false);
  core::Error err = fn(*txn);
  txn->Discard();
  return err;
}

core::Error Update(const txnDeps& db, const std::function<core::Error(Txn&)>& fn) {
  if (db.isClosed && db.isClosed()) return ErrDBClosed;
  if (db.orc->isManaged()) core::Fatal("Update can only be used with managedDB=false.");
  Txn txn(db, true);
  if (core::Error err = fn(txn)) {
    txn.Discard();
    return err;
  }
  return txn.Commit();
}

}  // namespace ketradb
