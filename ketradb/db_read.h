#pragma once
// The read of committed data at a version: the memtables newest first (a memtable holding the
// exact read version ends the search), then the levels.
//
// Thread safety: may be called from any thread while the memtables and levels live.
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ketradb/txn_deps.h"

namespace ketradb {

class MemTables;
class levelsController;

// `metrics`: count the lookup in "ketradb_get_num_user", every memtable consulted in
// "ketradb_get_num_memtable" and an exact-version memtable hit in
// "ketradb_get_with_result_num_user".
core::Result<VersionedValue> ReadVersioned(const MemTables& mts, const levelsController& lc,
                                           std::string_view versionedKey, bool metrics = false);

// The sources of an iterator over committed data (VersionedReader::newIterators): a skiplist
// iterator per memtable, newest first, then the levels' iterators over the tables `filter`
// accepts.
std::vector<std::unique_ptr<Iterator>> ReadIterators(const MemTables& mts,
                                                     const levelsController& lc, bool reversed,
                                                     const TableFilter& filter);

}  // namespace ketradb
