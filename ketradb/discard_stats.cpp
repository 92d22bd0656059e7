/*
 * Keeps a sorted array of (file number, stale bytes) slots, either directly in a mapped file or,
 * for a read-only database, in a private copy in memory. Bytes hides which of the two is in use,
 * so the slot helpers work on both. Open finds the end of the used slots and sorts them, and
 * Update relies on that order for its binary search and preserves it when inserting. The public
 * methods other than Open take the mutex, which is not recursive, so they call only the private
 * helpers, which take no lock.
 */
#include "ketradb/discard_stats.h"

#include <algorithm>
#include <cstring>

#include "ketradb/base/errors.h"
#include "ketradb/options.h"

namespace ketradb {
namespace {

uint64_t LoadBE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void StoreBE(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

}  // namespace

DiscardStats::~DiscardStats() { (void)Close(); }

core::Result<std::unique_ptr<DiscardStats>> DiscardStats::Open(const Options& opt) {
  FileSystem& fs = FileSystemOr(opt.FS);
  std::unique_ptr<DiscardStats> ds(new DiscardStats());
  const std::string path = JoinPath(opt.ValueDir, kDiscardFileName);
  if (opt.ReadOnly) {
    auto f = fs.OpenFile(path, kOpenReadOnly);
    if (!f && !f.error().Is(ErrFileNotFound)) {
      return core::Fail(Wrapf(f.error(), "while opening file: %s\n", path.c_str()));
    }
    if (f) {
      auto bytes = ReadAll(**f);
      if (!bytes) return core::Fail(Wrapf(bytes.error(), "while opening file: %s\n", path.c_str()));
      ds->mem_ = std::move(*bytes);
    }
  } else {
    auto m = fs.OpenMapped(path, kOpenReadWrite | kOpenCreate, kDiscardFileSize);
    if (!m) return core::Fail(Wrapf(m.error(), "while opening file: %s\n", path.c_str()));
    ds->map_ = std::move(m->file);
    // Clearing the first slot is enough to mark a new file as empty, because the scan below stops
    // at the first file number 0.
    if (m->created) std::memset(ds->Bytes().data(), 0, kDiscardSlotSize);
  }
  const uint64_t slots = ds->SlotCount();
  // Stays at the slot count when no empty slot is found; the next insert then has to grow the
  // space.
  ds->next_empty_ = slots;
  for (uint64_t i = 0; i < slots; ++i) {
    if (ds->Fid(i) == 0) {
      ds->next_empty_ = i;
      break;
    }
  }
  ds->Sort();
  opt.Infof("Discard stats nextEmptySlot: %llu\n",
            static_cast<unsigned long long>(ds->next_empty_));
  return ds;
}

std::span<uint8_t> DiscardStats::Bytes() const {
  if (map_) return map_->Data();
  return {mem_.data(), mem_.size()};
}

uint64_t DiscardStats::Fid(uint64_t slot) const {
  return LoadBE(Bytes().data() + slot * kDiscardSlotSize);
}
uint64_t DiscardStats::Count(uint64_t slot) const {
  return LoadBE(Bytes().data() + slot * kDiscardSlotSize + 8);
}
void DiscardStats::Set(uint64_t slot, uint64_t fid, uint64_t count) {
  uint8_t* p = Bytes().data() + slot * kDiscardSlotSize;
  StoreBE(p, fid);
  StoreBE(p + 8, count);
}

void DiscardStats::Sort() {
  struct Slot {
    uint8_t b[kDiscardSlotSize];
  };
  auto* first = reinterpret_cast<Slot*>(Bytes().data());
  std::sort(first, first + next_empty_,
            [](const Slot& a, const Slot& b) { return LoadBE(a.b) < LoadBE(b.b); });
}

// Doubles the slot space (1 MiB at least) until the next empty slot fits.
bool DiscardStats::Grow() {
  uint64_t size = std::max<uint64_t>(Bytes().size(), kDiscardFileSize / 2);
  while ((next_empty_ + 1) * kDiscardSlotSize > size) size *= 2;
  if (size == Bytes().size()) return true;
  if (map_) return !map_->Truncate(size);
  mem_.resize(size);
  return true;
}

int64_t DiscardStats::Update(uint64_t fid, int64_t n) {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  // Lower bound: lo ends at the first slot whose file number is not below fid, which is either the
  // match or the place to insert.
  uint64_t lo = 0, hi = next_empty_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (Fid(mid) < fid) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < next_empty_ && Fid(lo) == fid) {
    const uint64_t cur = Count(lo);
    if (n == 0) return int64_t(cur);
    if (n < 0) {
      Set(lo, fid, 0);
      return 0;
    }
    Set(lo, fid, cur + uint64_t(n));
    return int64_t(cur + uint64_t(n));
  }
  if (n <= 0) return 0;
  // Room for the new slot and the empty slot that ends the array.
  ++next_empty_;
  // A 1 MiB space has 65536 slots, so it holds at most 65535 used ones plus the end marker. Adding
  // one more needs 65537 * 16 = 1048592 bytes, and Grow doubles it to 2 MiB.
  if ((next_empty_ + 1) * kDiscardSlotSize > Bytes().size() && !Grow()) {
    --next_empty_;
    return 0;  // the file could not grow: the count is advisory, so it is dropped
  }
  // Keep the slots sorted: shift the larger ones up by one (none in the usual case, a file
  // number above every other) and put the new slot at its place.
  uint8_t* base = Bytes().data();
  // With files 3 and 7 stored, adding 5 gives lo = 1 and next_empty_ = 3, so one slot (7) moves
  // from index 1 to 2 and 5 goes in at 1.
  std::memmove(base + (lo + 1) * kDiscardSlotSize, base + lo * kDiscardSlotSize,
               (next_empty_ - 1 - lo) * kDiscardSlotSize);
  Set(lo, fid, uint64_t(n));
  // The end marker is written explicitly, so the next Open stops here whatever these bytes held
  // before.
  Set(next_empty_, 0, 0);
  return n;
}

std::vector<std::pair<uint64_t, uint64_t>> DiscardStats::Slots() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t i = 0; i < next_empty_; ++i) out.emplace_back(Fid(i), Count(i));
  return out;
}

uint64_t DiscardStats::NextEmptySlot() const {
  std::lock_guard lock(mu_);
  return next_empty_;
}

core::Error DiscardStats::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Slots then returns nothing and does not read through the mapping released below.
  next_empty_ = 0;
  if (!map_) return {};
  core::Error err = map_->Close();
  map_.reset();
  return err;
}

}  // namespace ketradb
