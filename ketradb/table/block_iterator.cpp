/*
 * Walks the entries of one block and rebuilds each prefix-compressed key in a reused buffer. Every
 * move, including each probe of the binary search, goes through SetIdx, which leaves a key and
 * value, an end mark or an error. The first key and the previous overlap are carried from move to
 * move, so they have to be cleared whenever the block changes.
 */
#include "ketradb/table/block_iterator.h"

#include <cinttypes>
#include <cstring>

#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"

namespace ketradb::table {

void BlockIterator::SetBlock(std::shared_ptr<const Block> b, uint64_t tableID, uint64_t blockID) {
  block_ = std::move(b);
  tableID_ = tableID;
  blockID_ = blockID;
  idx_ = 0;
  err_ = {};
  eof_ = false;
  baseKnown_ = false;
  baseKey_ = {};
  keyLen_ = 0;
  val_ = {};
  // key_ still holds bytes of the old block; zero makes the next move copy the prefix afresh.
  prevOverlap_ = 0;
}

void BlockIterator::Reset() {
  block_.reset();
  err_ = {};
  eof_ = false;
  baseKnown_ = false;
  baseKey_ = {};
  keyLen_ = 0;
  val_ = {};
  prevOverlap_ = 0;
}

core::Error BlockIterator::corrupt(int64_t i, uint64_t start, uint64_t end) const {
  std::string offsets = "[";
  for (uint32_t j = 0; j < count(); ++j) {
    if (j != 0) offsets += ' ';
    offsets += std::to_string(block_->EntryOffset(j));
  }
  offsets += ']';
  return Errorf("==== Recovered====\nTable ID: %" PRIu64 "\nBlock ID: %" PRIu64
                "\nEntry Idx: %" PRId64 "\nData len: %zu\nStartOffset: %" PRIu64
                "\nEndOffset: %" PRIu64 "\nEntryOffsets len: %u\nEntryOffsets: %s\n",
                tableID_, blockID_, i, size_t(block_->entriesIndexStart), start, end, count(),
                offsets.c_str());
}

void BlockIterator::SetIdx(int64_t i) {
  // Stored even when out of range, so that Prev after running off the end lands on the last entry.
  idx_ = i;
  if (block_ == nullptr || i < 0 || i >= int64_t(count())) {
    err_ = {};
    eof_ = true;
    return;
  }
  eof_ = false;
  const Block& b = *block_;
  const uint8_t* data = b.data.data();
  const uint64_t limit = b.entriesIndexStart;
  const uint32_t m = count();
  auto entryEnd = [&](uint32_t j) -> uint64_t { return j + 1 < m ? b.EntryOffset(j + 1) : limit; };
  if (!baseKnown_) {
    const uint64_t start = b.EntryOffset(0), end = entryEnd(0);
    if (start > end || end > limit || end - start < 4) {
      err_ = corrupt(0, start, end);
      return;
    }
    const uint16_t diff = uint16_t(data[start + 2] | data[start + 3] << 8);
    if (4 + uint64_t(diff) > end - start) {
      err_ = corrupt(0, start, end);
      return;
    }
    // A view into the block, which block_ keeps alive.
    baseKey_ = std::string_view(reinterpret_cast<const char*>(data + start + 4), diff);
    baseKnown_ = true;
  }
  const uint64_t start = b.EntryOffset(uint32_t(i)), end = entryEnd(uint32_t(i));
  if (start > end || end > limit || end - start < 4) {
    err_ = corrupt(i, start, end);
    return;
  }
  const uint8_t* e = data + start;
  const uint16_t overlap = uint16_t(e[0] | e[1] << 8);
  const uint16_t diff = uint16_t(e[2] | e[3] << 8);
  if (overlap > baseKey_.size() || 4 + uint64_t(diff) > end - start) {
    err_ = corrupt(i, start, end);
    return;
  }
  err_ = {};
  const size_t len = size_t(overlap) + diff;
  if (key_.size() < len) key_.resize(std::max(len, 2 * key_.size()));
  // key_ already matches the base key up to prevOverlap_. Going from overlap 3 to 7 copies bytes 3
  // to 6; going from 7 to 3 copies nothing.
  if (prevOverlap_ < overlap) {
    std::memcpy(key_.data() + prevOverlap_, baseKey_.data() + prevOverlap_, overlap - prevOverlap_);
  }
  prevOverlap_ = overlap;
  if (diff != 0) std::memcpy(key_.data() + overlap, e + 4, diff);
  keyLen_ = len;
  val_ = std::span<const uint8_t>(e + 4 + diff, size_t(end - start - 4 - diff));
}

void BlockIterator::Seek(std::string_view key) {
  // The first entry whose key is >= key.
  int64_t lo = 0, hi = int64_t(count());
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    SetIdx(mid);
    if (!err_.ok()) return;  // damaged entry
    if (CompareKeys(Key(), key) >= 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // The last probe may have been another entry, so the position is set again; lo equal to the
  // count gives the end state.
  SetIdx(lo);
}

}  // namespace ketradb::table
