/*
 * Copies a transaction's pending writes into two parallel arrays, entries and versioned keys, that
 * share one position, so stepping is an increment and seeking a binary search.
 */
#include "ketradb/txn_pending_iterator.h"

#include <algorithm>

#include "ketradb/base/keys.h"
#include "ketradb/txn.h"

namespace ketradb {

PendingWritesIterator::PendingWritesIterator(std::vector<Entry> entries, uint64_t readTs,
                                             bool reversed)
    : entries_(std::move(entries)), readTs_(readTs), reversed_(reversed) {
  // Reverse before the keys are built, so that keys_[i] still belongs to entries_[i].
  if (reversed_) std::reverse(entries_.begin(), entries_.end());
  keys_.reserve(entries_.size());
  for (const Entry& e : entries_) keys_.push_back(KeyWithTs(e.Key, readTs_));
}

void PendingWritesIterator::Seek(std::string_view key) {
  // The exposed keys are in this iterator's direction, so the answer is the end of the run of
  // keys before (forward) or after (reversed) `key`.
  auto it = std::partition_point(keys_.begin(), keys_.end(), [&](const std::string& k) {
    const int c = CompareKeys(k, key);
    return reversed_ ? c > 0 : c < 0;
  });
  // With b and d pending, seeking bb at the same timestamp gives 1 both ways: d forward, b
  // reversed. No match gives size(), so Valid() is false.
  pos_ = size_t(it - keys_.begin());
}

// Requires Valid(), as pos_ is not checked.
ValueStruct PendingWritesIterator::Value() const {
  const Entry& e = entries_[pos_];
  ValueStruct v;
  v.Meta = e.meta;
  v.UserMeta = e.UserMeta;
  v.ExpiresAt = e.ExpiresAt;
  v.Value = e.Value;
  v.Version = readTs_;
  return v;
}

// Returns null when there is nothing to merge, so callers must check.
std::unique_ptr<Iterator> Txn::newPendingWritesIterator(bool reversed) const {
  if (!update_ || pendingWrites_.empty()) return nullptr;
  std::vector<Entry> entries;
  entries.reserve(pendingWrites_.size());
  // Nothing sorts later; Seek relies on this loop's ascending key order.
  for (const auto& [key, e] : pendingWrites_) entries.push_back(e);
  return std::make_unique<PendingWritesIterator>(std::move(entries), readTs_, reversed);
}

}  // namespace ketradb
