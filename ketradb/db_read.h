#pragma once
// The read of committed data at a version: the memtables newest first (a memtable holding the
// exact read version ends the search), then the levels.
//
// Thread safety: may be called from any thread while the memtables and levels live.
#include <string_view>

#include "core/error.h"
#include "ketradb/txn_deps.h"

namespace ketradb {

class MemTables;
class levelsController;

core::Result<VersionedValue> ReadVersioned(const MemTables& mts, const levelsController& lc,
                                           std::string_view versionedKey);

}  // namespace ketradb
