/*
 * Answers a point read by weighing the memtables' candidates against the levels, and gathers
 * iterators over the same two sources. Both functions take a snapshot of the skiplists and drop
 * one reference per list; the read does so only after copying the value out, since its best
 * candidate may still view skiplist memory.
 */
#include "ketradb/db_read.h"

#include <string>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/levels.h"
#include "ketradb/memtables.h"
#include "ketradb/metrics.h"
#include "ketradb/skiplist/skiplist.h"

namespace ketradb {

core::Result<VersionedValue> ReadVersioned(const MemTables& mts, const levelsController& lc,
                                           std::string_view versionedKey, bool metrics) {
  const uint64_t readTs = ParseTs(versionedKey);
  NumGetsAdd(metrics, 1);
  std::vector<Skiplist*> lists = mts.Snapshot();
  ValueStruct best;
  bool found = false;
  for (Skiplist* sl : lists) {
    ValueStruct vs = sl->Get(versionedKey);
    NumMemtableGetsAdd(metrics, 1);
    if (vs.Meta == 0 && vs.Value.empty()) continue;
    // The highest version wins whatever the list order: with readTs 9, hits at 5 then 7 leave 7 as
    // best, and the levels are still searched because 7 is not 9.
    if (!found || vs.Version > best.Version) best = vs;
    found = true;
    if (vs.Version == readTs) {
      NumGetsWithResultsAdd(metrics, 1);
      break;
    }
  }
  VersionedValue out;
  std::string buf;
  core::Error err;
  if (!found || best.Version != readTs) {
    auto lv = lc.get(versionedKey, best, 0, &buf);
    if (lv) {
      best = *lv;
    } else {
      err = lv.error();
    }
  }
  if (!err) {
    out.Meta = best.Meta;
    out.UserMeta = best.UserMeta;
    out.ExpiresAt = best.ExpiresAt;
    out.Version = best.Version;
    // Only a value spanning exactly the whole of buf can be moved; any other view must be copied.
    if (!best.Value.empty() && best.Value.data() == buf.data() && best.Value.size() == buf.size()) {
      out.Value = std::move(buf);  // the levels' copy of the value is the answer's
    } else {
      out.Value.assign(best.Value);  // copied before the skiplists are let go
    }
  }
  // Reached on the error path too, so a failed level lookup keeps no references.
  for (Skiplist* sl : lists) sl->DecrRef();
  if (err) return core::Fail(err);
  return out;
}

std::vector<std::unique_ptr<Iterator>> ReadIterators(const MemTables& mts,
                                                     const levelsController& lc, bool reversed,
                                                     const TableFilter& filter) {
  std::vector<std::unique_ptr<Iterator>> out;
  for (Skiplist* sl : mts.Snapshot()) {
    out.push_back(std::make_unique<Skiplist::UniIterator>(sl->NewUniIterator(reversed)));
    sl->DecrRef();  // the iterator holds its own reference
  }
  lc.appendIterators(out, reversed, filter);
  return out;
}

}  // namespace ketradb
