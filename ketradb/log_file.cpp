/*
 * Implements the append-only mapped log: header setup, appends, replay, write-back and shutdown.
 * Open either bootstraps a new file or reads an existing header, and both paths leave behind the
 * cipher that WriteEntry and Iterate use. An append takes one of three routes (staging buffer,
 * scratch buffer or direct store) and moves write_at_ once the entry is encoded and placed. Sync
 * and Truncate work from that offset and from synced_to_, so the two marks must move together with
 * the file's length. Steps that can remap or close the file hold lock_ exclusively.
 */
#include "ketradb/log_file.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/file.h"
#include "core/random.h"
#include "ketradb/base/errors.h"
#include "ketradb/key_registry.h"

namespace ketradb {
namespace {

// Fills from the last byte backwards, low byte first, so 0x0102 ends up as six zero bytes, then
// 01, 02.
void PutU64BE(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

uint64_t GetU64BE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

LogFile::LogFile(std::string path, uint32_t fid, const Options& opt, FileSystem& fs)
    : path_(std::move(path)), fid_(fid), opt_(opt), fs_(fs) {}

LogFile::~LogFile() { (void)Close(); }

core::Result<std::unique_ptr<LogFile>> LogFile::Open(const std::string& path, uint32_t fid,
                                                     uint32_t flags, uint64_t mapped_size,
                                                     KeyRegistry* registry, const Options& opt,
                                                     bool* created) {
  FileSystem& fs = FileSystemOr(opt.FS);
  std::unique_ptr<LogFile> lf(new LogFile(path, fid, opt, fs));
  if (created) *created = false;
  auto m = fs.OpenMapped(path, flags, mapped_size);
  if (!m) return core::Fail(Wrapf(m.error(), "while opening file: %s", path.c_str()));
  lf->map_ = std::move(m->file);
  const uint64_t len = lf->map_->Data().size();
  // size_ and write_at_ are 32-bit, so a longer file is refused before its length is narrowed.
  if (len > UINT32_MAX) {
    return core::Fail(Errorf("while opening file: %s: %llu bytes exceed a log's 32-bit offsets",
                             path.c_str(), static_cast<unsigned long long>(len)));
  }
  lf->size_.store(uint32_t(len), std::memory_order_release);
  if (m->created) {
    // A failed bootstrap must not leave the file behind: with its header still zero, a later Open
    // would take it for an existing log with data key id 0, that is, unencrypted.
    if (auto err = lf->Bootstrap(registry)) {
      (void)lf->map_->Close();
      (void)fs.Remove(path);
      return core::Fail(err);
    }
    if (created) *created = true;
    return lf;
  }
  if (len < kLogFileHeaderSize) return lf;  // no header: a log without entries
  if (auto err = lf->ReadHeader(registry)) return core::Fail(err);
  return lf;
}

core::Error LogFile::Bootstrap(KeyRegistry* registry) {
  std::shared_ptr<const DataKey> key;
  if (!opt_.EncryptionKey.empty()) {
    if (registry == nullptr) return Errorf("no key registry for encrypted log %s", path_.c_str());
    auto latest = registry->LatestDataKey();
    if (!latest) {
      return WrapText(latest.error(), "Error while retrieving datakey in logFile.bootstarp");
    }
    key = *latest;
  }
  // Drawn for unencrypted logs too, since the header has the field either way. It has to precede
  // NewLogCipher, which is given these bytes.
  if (auto err = core::RandomBytes(base_iv_)) {
    return WrapText(err, "Error while creating base IV, while creating logfile");
  }
  data_key_id_ = key ? key->KeyId : 0;
  if (key) {
    auto c = NewLogCipher(key->Data, std::span<const uint8_t, kBaseIVSize>(base_iv_));
    if (!c) return c.error();
    cipher_ = std::move(*c);
  }
  std::span<uint8_t> d = map_->Data();
  if (d.size() < kLogFileHeaderSize) return Errorf("log file %s too small", path_.c_str());
  PutU64BE(d.data(), data_key_id_);
  std::memcpy(d.data() + 8, base_iv_, kBaseIVSize);
  ZeroFillLogTail(d, kLogFileHeaderSize);
  // The header is what every later entry is read and decrypted with: make it and the file's
  // name durable now, so that no synced entry can outlive them.
  if (auto err = map_->Sync(0, kLogFileHeaderSize + kMaxHeaderSize)) return err;
  // The mark stops at the header although the zero tail was synced as well, because the first
  // entry will overwrite that tail.
  synced_to_ = kLogFileHeaderSize;
  return fs_.SyncDir(core::DirOf(path_));
}

core::Error LogFile::ReadHeader(KeyRegistry* registry) {
  std::span<const uint8_t> d = map_->Data();
  data_key_id_ = GetU64BE(d.data());
  std::memcpy(base_iv_, d.data() + 8, kBaseIVSize);
  // Id 0 leaves cipher_ empty, and no registry is needed.
  if (data_key_id_ == 0) return {};
  if (registry == nullptr) {
    return Errorf("While opening vlog file %u: log names data key %llu but no key registry", fid_,
                  static_cast<unsigned long long>(data_key_id_));
  }
  auto key = registry->DataKey(data_key_id_);
  if (!key) return Wrapf(key.error(), "While opening vlog file %u", fid_);
  auto c = NewLogCipher((*key)->Data, std::span<const uint8_t, kBaseIVSize>(base_iv_));
  if (!c) return Wrapf(c.error(), "While opening vlog file %u", fid_);
  cipher_ = std::move(*c);
  return {};
}

// Doubles until `needed` fits, then caps at the largest 32-bit offset: a 100-byte mapping asked
// for 500 goes 200, 400, 800. Starting from at least 1 keeps the loop from sticking at zero.
core::Error LogFile::Grow(uint64_t needed) {
  uint64_t want = std::max<uint64_t>(map_->Data().size(), 1) * 2;
  while (want < needed) want *= 2;
  want = std::min<uint64_t>(want, UINT32_MAX);
  if (want < needed) return Errorf("log file %s cannot grow past 4 GiB", path_.c_str());
  // Waits for readers holding the shared lock, as their spans point into the mapping about to be
  // resized.
  std::unique_lock lock(lock_);
  if (auto err = map_->Truncate(want)) return err;
  size_.store(uint32_t(want), std::memory_order_release);
  return {};
}

core::Result<uint32_t> LogFile::WriteEntry(std::string_view key, std::string_view value,
                                           uint8_t meta, uint8_t user_meta, uint64_t expires_at) {
  if (!map_) return core::Fail(Errorf("log file %s is closed", path_.c_str()));
  const uint32_t at = WriteAt();
  const uint32_t n = LogEntrySize(key.size(), value.size(), expires_at);
  // Summed in 64 bits, so an entry near the 4 GiB limit reaches Grow's check instead of wrapping
  // to a small offset.
  const uint64_t end = uint64_t(at) + n;
  if (end + kMaxHeaderSize > map_->Data().size()) {
    if (auto err = Grow(end + kMaxHeaderSize)) return core::Fail(err);
  }
  // Fetched only after Grow, which may have replaced the mapping.
  std::span<uint8_t> d = map_->Data();
  if (stage_) {
    if (staged_.empty()) staged_at_ = at;
    const size_t from = staged_.size();
    staged_.resize(from + n);
    auto wrote = EncodeLogEntryTo(std::span<uint8_t>(staged_).subspan(from, n), key, value, meta,
                                  user_meta, expires_at, at, cipher_);
    if (!wrote) {
      // Drops the failed entry's space so that staged_at_ + staged_.size() still equals WriteAt().
      staged_.resize(from);
      return core::Fail(WrapText(wrote.error(), "Error while encoding entry for vlog."));
    }
    write_at_.store(uint32_t(end), std::memory_order_release);
    if (staged_.size() >= kMaxStagedBytes) {
      if (auto err = WriteStaged()) return core::Fail(err);
    }
    return n;
  }
  if (n >= kWriteThroughMin) {
    // Encoded aside and written through the file with its zero tail: a long entry would fault
    // in every fresh page of the mapping it covers, which costs more than the copy.
    const size_t tail = std::min<size_t>(kMaxHeaderSize, d.size() - end);
    scratch_.resize(n + tail);
    std::span<uint8_t> buf(scratch_);
    auto wrote =
        EncodeLogEntryTo(buf.first(n), key, value, meta, user_meta, expires_at, at, cipher_);
    if (!wrote) return core::Fail(WrapText(wrote.error(), "Error while encoding entry for vlog."));
    std::memset(buf.data() + n, 0, tail);
    if (auto err = map_->WriteAt(buf, at)) return core::Fail(err);
    write_at_.store(uint32_t(end), std::memory_order_release);
    return n;
  }
  auto wrote =
      EncodeLogEntryTo(d.subspan(at, n), key, value, meta, user_meta, expires_at, at, cipher_);
  if (!wrote) return core::Fail(WrapText(wrote.error(), "Error while encoding entry for vlog."));
  ZeroFillLogTail(d, end);
  // Published last with release order: a thread that loads the new offset also sees the entry's
  // bytes.
  write_at_.store(uint32_t(end), std::memory_order_release);
  return n;
}

core::Result<uint32_t> LogFile::Iterate(uint32_t offset, const LogEntryFn& fn) const {
  std::span<const uint8_t> d = Data().subspan(0, std::min<size_t>(Data().size(), Size()));
  // Too short for a header, so the whole length is returned as the valid end and fn is never
  // called.
  if (d.size() < kLogFileHeaderSize) return uint32_t(d.size());
  return IterateLog(d, offset, cipher_, LogSource{.path = path_, .fid = fid_}, opt_, fn);
}

core::Error LogFile::WriteStaged() {
  if (staged_.empty()) return {};
  const size_t n = staged_.size();
  const uint64_t end = uint64_t(staged_at_) + n;
  const size_t tail = std::min<uint64_t>(kMaxHeaderSize, map_->Data().size() - end);
  // Appends the zero tail so that entries and tail go out in one write. On failure it is cut off
  // again, or the next staged entry would land behind it.
  staged_.resize(n + tail, 0);
  core::Error err = map_->WriteAt(staged_, staged_at_);
  if (err) {
    staged_.resize(n);
    return err;
  }
  staged_.clear();
  return {};
}

core::Error LogFile::Sync() {
  if (!map_) return Errorf("log file %s is closed", path_.c_str());
  if (auto err = WriteStaged()) return err;
  const uint32_t end = std::min<uint32_t>(WriteAt() + kMaxHeaderSize, Size());
  if (end <= synced_to_) return {};
  if (auto err = map_->Sync(synced_to_, end - synced_to_)) return err;
  // Set to the append offset, not to `end`. With WriteAt() at 50 the sync covers up to 72; a mark
  // of 72 would make the next Sync skip a 10-byte entry stored at 50.
  synced_to_ = WriteAt();
  return {};
}

core::Error LogFile::Truncate(uint32_t end) {
  if (!map_) return Errorf("log file %s is closed", path_.c_str());
  // Comes before the read-only check, so cutting a read-only file to its present length succeeds.
  // Staged entries stay in memory on this path.
  if (map_->Data().size() == end) {
    size_.store(end, std::memory_order_release);
    return {};
  }
  if (map_->ReadOnly()) {
    return Errorf("while truncating %s to %u: the file is open read-only", path_.c_str(), end);
  }
  // Must run before the cut: WriteStaged computes its tail from the mapping's size, which has to
  // reach past the staged bytes.
  if (auto err = WriteStaged()) return err;
  std::unique_lock lock(lock_);
  if (auto err = map_->Truncate(end)) return err;
  size_.store(end, std::memory_order_release);
  if (WriteAt() > end) write_at_.store(end, std::memory_order_release);
  // Bytes past the cut are gone; a higher mark would let Sync pass over entries later appended
  // there.
  synced_to_ = std::min(synced_to_, end);
  return {};
}

// A failed sync returns before the cut, leaving the file at its full mapped length.
core::Error LogFile::DoneWriting(uint32_t offset) {
  if (opt_.SyncWrites) {
    if (auto err = Sync()) return Wrapf(err, "Unable to sync value log: %s", path_.c_str());
  }
  return Wrapf(Truncate(offset), "Unable to truncate file: %s", path_.c_str());
}

// Each step runs even if an earlier one failed, and the first error is returned. Resetting map_
// makes a second Close succeed at once and makes WriteEntry, Sync and Truncate report a closed
// file.
core::Error LogFile::Close(int64_t truncate_to) {
  std::unique_lock lock(lock_);
  if (!map_) return {};
  core::Error err;
  if (!map_->ReadOnly()) err = WriteStaged();
  if (truncate_to >= 0 && !map_->ReadOnly() && uint64_t(truncate_to) != map_->Data().size()) {
    if (auto terr = map_->Truncate(uint64_t(truncate_to)); terr && !err) err = terr;
  }
  if (auto cerr = map_->Close(); cerr && !err) err = cerr;
  map_.reset();
  return err;
}

core::Error LogFile::Delete() {
  staged_.clear();  // the file goes: nothing to write
  // Removal is tried even when closing failed; the close error takes precedence.
  core::Error err = Close();
  if (auto rerr = fs_.Remove(path_); rerr && !err) err = rerr;
  return err;
}

}  // namespace ketradb
