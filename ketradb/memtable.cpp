/*
 * Ties a skiplist to its write-ahead log and decides when the log file goes away. NewMemTable and
 * OpenMemTables both go through MemTable::Open, the first to create a log exclusively, the second
 * for each log found in the directory. Open attaches the log, replays an existing one through
 * UpdateSkipList and only then registers the callback that deletes the file. From there Put feeds
 * the log and the skiplist in turn until IsFull reports that either has reached the limit.
 */
#include "ketradb/memtable.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/metrics.h"

namespace ketradb {

std::string MemTableFilePath(const std::string& dir, uint32_t fid) {
  char name[32];
  // Five digits are a minimum: 7 gives "00007.mem", 123456 gives "123456.mem". The longest name,
  // ten digits and the extension, fits the buffer. Passing data() to %s works because kMemFileExt
  // views a whole string literal.
  std::snprintf(name, sizeof name, "%05u%s", fid, kMemFileExt.data());
  return JoinPath(dir, name);
}

// keep_log_ is a shared flag because the skiplist's close callback reads it and can run after this
// object is gone.
MemTable::MemTable(const Options& opt, uint32_t fid)
    : opt_(opt),
      fid_(fid),
      arena_size_(ArenaSizeFor(opt.MemTableSize)),
      keep_log_(std::make_shared<std::atomic<bool>>(false)) {
  sl_ = NewSkiplist(arena_size_);
}

MemTable::~MemTable() {
  if (sl_ != nullptr) sl_->DecrRef();
}

core::Result<std::unique_ptr<MemTable>> MemTable::Open(const Options& opt, KeyRegistry* registry,
                                                       uint32_t fid, uint32_t flags,
                                                       bool* created) {
  std::unique_ptr<MemTable> mt(new MemTable(opt, fid));
  if (created) *created = false;
  if (opt.InMemory) {
    // NewMemTable takes false for a clash with an existing file, so a memtable without a log
    // reports true.
    if (created) *created = true;
    return mt;
  }
  const std::string path = MemTableFilePath(opt.Dir, fid);
  bool is_new = false;
  auto wal =
      LogFile::Open(path, fid, flags, uint64_t(2 * opt.MemTableSize), registry, opt, &is_new);
  if (!wal) return core::Fail(Wrapf(wal.error(), "While opening memtable: %s", path.c_str()));
  mt->wal_ = std::move(*wal);
  if (!is_new) {
    // A failed replay must leave the file as it is: the skiplist's close deletes nothing yet.
    if (auto err = mt->UpdateSkipList()) {
      return core::Fail(WrapText(err, "while updating skiplist"));
    }
  }
  // With SyncWrites each batch ends in a sync: its entries reach the file in one write there.
  if (opt.SyncWrites && !opt.ReadOnly) mt->wal_->StageUntilSync();
  // The last reference to the skiplist deletes the log: its entries are in a table by then.
  mt->sl_->SetOnClose([wal = mt->wal_, keep = mt->keep_log_, opt = mt->opt_]() {
    // Uses captured copies and never the MemTable, which may be destroyed while a reader still
    // holds the skiplist. The acquire load pairs with the release store in KeepLog.
    if (keep->load(std::memory_order_acquire) || opt.ReadOnly) {
      (void)wal->Close();
      return;
    }
    // A callback has no caller to return an error to, so a failed delete is only logged.
    if (auto err = wal->Delete()) {
      opt.Errorf("while deleting file: %s, err: %s", wal->Path().c_str(), err.Message().c_str());
    }
  });
  if (created) *created = is_new;
  return mt;
}

// A failed log write returns before the skiplist is touched, so readers never see an entry that
// the log refused.
core::Error MemTable::Put(std::string_view key, const ValueStruct& v) {
  if (wal_) {
    auto n = wal_->WriteEntry(key, v.Value, v.Meta, v.UserMeta, v.ExpiresAt);
    if (!n) return WrapText(n.error(), "cannot write entry to WAL file");
  }
  // Replay needs the marker to recognise a whole transaction, but it is no data: it changes
  // neither MaxVersion nor the byte count.
  if (v.Meta & kMetaTxnEnd) return {};
  sl_->Put(key, v);
  const uint64_t ts = ParseTs(key);
  // Load, compare and store are not one atomic step; this holds because one thread writes at a
  // time. Versions 3, 5, 4 leave the maximum at 5.
  if (ts > max_version_.load(std::memory_order_relaxed)) {
    max_version_.store(ts, std::memory_order_release);
  }
  // len(key) + len(value) + 2 inline, len(key) + 12 + 2 for a value pointer.
  NumBytesWrittenToL0Add(opt_.MetricsEnabled, int64_t(key.size() + v.Value.size() + 2));
  return {};
}

core::Error MemTable::SyncWAL() { return wal_ ? wal_->Sync() : core::Error{}; }

// The two sizes grow apart, since end markers take room in the log but none in the arena.
bool MemTable::IsFull() const {
  if (sl_->MemSize() >= opt_.MemTableSize) return true;
  return wal_ && int64_t(wal_->WriteAt()) >= opt_.MemTableSize;
}

core::Error MemTable::UpdateSkipList() {
  if (!wal_) return {};
  bool first = true;
  // Runs for each entry the walk delivers; an error returned here ends the replay and fails the
  // open.
  auto replay = [&](const EntryView& e, const ValuePointer&) -> core::Error {
    if (first) {
      opt_.Debugf("First key=%.*s\n", int(e.Key.size()), e.Key.data());
      first = false;
    }
    ValueStruct v;
    v.Meta = e.meta;
    v.UserMeta = e.UserMeta;
    v.ExpiresAt = e.ExpiresAt;
    v.Value = e.Value;
    // A log holds what one memtable held; one that holds more was not written by this engine's
    // write path, and must not stop the process by overflowing the arena.
    if (e.Key.size() >= 65536) {
      return Errorf("memtable log %s holds a key of %zu bytes at offset %u", wal_->Path().c_str(),
                    e.Key.size(), e.offset);
    }
    // Checked before the insert, with the node counted at kMaxNodeSize. With an arena of 1000
    // bytes and 900 in use, an entry needing 100 still fits and one needing 101 is refused.
    const int64_t need = int64_t(kMaxNodeSize + e.Key.size() + v.EncodedSize());
    if (sl_->MemSize() + need > arena_size_) {
      return Errorf("memtable log %s holds more than a memtable of %lld bytes",
                    wal_->Path().c_str(), static_cast<long long>(opt_.MemTableSize));
    }
    const uint64_t ts = ParseTs(e.Key);
    if (ts > max_version_.load(std::memory_order_relaxed)) {
      max_version_.store(ts, std::memory_order_release);
    }
    // Inserts directly, because MemTable::Put would append the entry to the very log being walked.
    sl_->Put(e.Key, v);
    return {};
  };
  auto end = wal_->Iterate(0, replay);
  if (!end) return Wrapf(end.error(), "while iterating wal: %s", wal_->Path().c_str());
  const uint32_t size = wal_->Size();
  if (*end < size && opt_.ReadOnly) {
    // Only a cut that drops bytes loses data: the zero tail of the mapping is not data.
    std::span<const uint8_t> rest = wal_->Data().subspan(*end, size - *end);
    // One nonzero byte is enough to refuse, as it may belong to a torn entry.
    if (std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; })) {
      return Wrapf(ErrTruncateNeeded, "end offset: %u < size: %u", *end, size);
    }
    return {};
  }
  // Also drops the zero tail of the mapping: a 131072-byte log whose entries end at 200 shrinks to
  // 200 bytes.
  return wal_->Truncate(*end);
}

core::Result<std::unique_ptr<MemTable>> NewMemTable(const Options& opt, KeyRegistry* registry,
                                                    uint32_t fid) {
  bool created = false;
  auto mt =
      MemTable::Open(opt, registry, fid, kOpenReadWrite | kOpenCreate | kOpenExclusive, &created);
  if (!mt) {
    // The exclusive create reports a taken number this way; it gets its own message with the path
    // and is not logged.
    if (mt.error().Is(ErrFileExists)) {
      return core::Fail(Errorf("File %s already exists", MemTableFilePath(opt.Dir, fid).c_str()));
    }
    opt.Errorf("Got error: %s for id: %u\n", mt.error().Message().c_str(), fid);
    return core::Fail(WrapText(mt.error(), "newMemTable"));
  }
  if (!created) {
    return core::Fail(Errorf("File %s already exists", MemTableFilePath(opt.Dir, fid).c_str()));
  }
  return mt;
}

core::Result<OpenedMemTables> OpenMemTables(const Options& opt, KeyRegistry* registry) {
  OpenedMemTables out;
  if (opt.InMemory) return out;
  FileSystem& fs = FileSystemOr(opt.FS);
  auto names = fs.ListDir(opt.Dir);
  if (!names) return core::Fail(WrapText(names.error(), "Unable to open mem dir."));
  std::vector<uint32_t> fids;
  for (const std::string& name : *names) {
    if (!name.ends_with(kMemFileExt)) continue;
    const std::string_view num(name.data(), name.size() - kMemFileExt.size());
    uint32_t fid = 0;
    const auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), fid);
    // The whole stem must be a number that fits 32 bits: "00007" gives 7, while "", "x1", "12a"
    // and "4294967296" fail the open instead of being skipped.
    if (num.empty() || ec != std::errc() || p != num.data() + num.size()) {
      return core::Fail(Errorf("Unable to parse log id. Path=%s", name.c_str()));
    }
    fids.push_back(fid);
  }
  // Sorts by number because name order breaks past five digits, where "100000.mem" comes before
  // "99999.mem". The order also makes fids.back() the highest.
  std::sort(fids.begin(), fids.end());
  const uint32_t flags = opt.ReadOnly ? kOpenReadOnly : kOpenReadWrite;
  for (uint32_t fid : fids) {
    auto mt = MemTable::Open(opt, registry, fid, flags);
    if (!mt) return core::Fail(Wrapf(mt.error(), "while opening fid: %u", fid));
    // An empty one is released right away, which deletes its file (not when read-only).
    if (!(*mt)->Empty()) out.imm.push_back(std::move(*mt));
  }
  // Counts empty logs that were just released too, so their numbers are not handed out again: logs
  // 3 and 4 give 5.
  if (!fids.empty()) out.next_fid = fids.back() + 1;
  return out;
}

}  // namespace ketradb
