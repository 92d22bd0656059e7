/*
 * Appends large values to numbered log files and hands back pointers (file, length, offset) by
 * which they are read again. On a writable log, Open scans the directory, cuts the tail of the
 * last file and starts a new one; Write then appends to the file max_fid_ names, and Rollover
 * finishes it and calls CreateFile for the next. files_mu_ guards the file map and max_fid_, while
 * writable_offset_ is published after each stored entry so that Read can turn down pointers beyond
 * it. Read keeps the file's shared lock in its result, which holds back DeleteFile.
 */
#include "ketradb/value_log.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "ketradb/base/checksum.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/log_entry.h"
#include "ketradb/base/meta.h"
#include "ketradb/metrics.h"

namespace ketradb {
namespace {

// Accepts every entry, so that IterateLog can be run for the end offset alone.
core::Error NoopEntry(const EntryView&, const ValuePointer&) { return {}; }

uint32_t LoadBE32(const uint8_t* p) {
  // Widening each byte before the shift keeps a byte of 0x80 or more out of the sign bit of int.
  // Bytes 00 00 01 02 give 258.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::string PointerText(const ValuePointer& vp) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "{Fid:%u Len:%u Offset:%u}", vp.Fid, vp.Len, vp.Offset);
  return buf;
}

}  // namespace

std::string VlogFilePath(const std::string& dir, uint32_t fid) {
  char name[32];
  std::snprintf(name, sizeof name, "%06u%s", fid, kVlogFileExt.data());
  return JoinPath(dir, name);
}

ValueLog::ValueLog(const Options& opt, KeyRegistry* registry, VlogThreshold* threshold)
    : opt_(opt), registry_(registry), threshold_(threshold), fs_(FileSystemOr(opt.FS)) {}

ValueLog::~ValueLog() { (void)Close(); }

core::Result<std::unique_ptr<ValueLog>> ValueLog::Open(const Options& opt, KeyRegistry* registry,
                                                       VlogThreshold* threshold) {
  std::unique_ptr<ValueLog> vlog(new ValueLog(opt, registry, threshold));
  // An in-memory log has no files and no discard_; Write, Close and UpdateDiscardStats return
  // early for it.
  if (opt.InMemory) return vlog;
  auto ds = DiscardStats::Open(opt);
  if (!ds) return core::Fail(ds.error());
  vlog->discard_ = std::move(*ds);
  if (auto err = vlog->OpenFiles()) return core::Fail(err);
  return vlog;
}

core::Error ValueLog::OpenFiles() {
  const std::string& dir = opt_.ValueDir;
  auto names = fs_.ListDir(dir);
  if (!names) {
    return Errorf("Unable to open log dir.. Path=%s. Error=%s", dir.c_str(),
                  names.error().Message().c_str());
  }
  std::vector<uint32_t> fids;
  for (const std::string& name : *names) {
    if (!name.ends_with(kVlogFileExt)) continue;
    const std::string_view num(name.data(), name.size() - kVlogFileExt.size());
    uint32_t fid = 0;
    const auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), fid);
    // The whole stem must be a number: 12x stops the parse before the end and is refused. 1 and
    // 000001 both give 1, which the duplicate check below catches.
    if (num.empty() || ec != std::errc() || p != num.data() + num.size()) {
      return Errorf("Unable to parse log id.. Path=%s. Error=not a file number", name.c_str());
    }
    if (std::find(fids.begin(), fids.end(), fid) != fids.end()) {
      return Errorf("Duplicate file found. Please delete one.. Path=%s. Error=file %u seen twice",
                    name.c_str(), fid);
    }
    fids.push_back(fid);
  }
  std::sort(fids.begin(), fids.end());

  const uint32_t flags = opt_.ReadOnly ? kOpenReadOnly : kOpenReadWrite;
  // Rollover is checked only after a whole request, so a file may grow past ValueLogFileSize; the
  // mapping is twice that size.
  const uint64_t mapped = uint64_t(2 * opt_.ValueLogFileSize);
  for (uint32_t fid : fids) {
    const std::string path = VlogFilePath(dir, fid);
    auto f = LogFile::Open(path, fid, flags, mapped, registry_, opt_);
    if (!f) return Wrapf(f.error(), "Open existing file: %s", path.c_str());
    std::shared_ptr<LogFile> lf = std::move(*f);
    // Header-only files are dropped, except the last: removing that one would lower max_fid_, and
    // CreateFile would hand out its number again.
    if (lf->Size() == kLogFileHeaderSize && fid != fids.back() && !opt_.ReadOnly) {
      opt_.Infof("Deleting empty file: %s", path.c_str());
      if (auto err = lf->Delete()) {
        return Wrapf(err, "while trying to delete empty file: %s", path.c_str());
      }
      continue;
    }
    std::unique_lock lock(files_mu_);
    files_[fid] = std::move(lf);
    max_fid_ = std::max(max_fid_, fid);
  }
  if (opt_.ReadOnly) return {};

  if (!files_.empty()) {
    std::shared_ptr<LogFile> last = files_.rbegin()->second;
    // Only the valid end is needed here: nothing is decrypted (the checksums cover the stored
    // bytes).
    std::span<const uint8_t> data = last->Data().subspan(0, last->Size());
    // A file shorter than its header has nothing to iterate and keeps its length. Otherwise the
    // bytes after the last valid entry are cut: with 500 bytes and a valid end at 420, the last 80
    // go.
    core::Result<uint32_t> end = uint32_t(data.size());
    if (data.size() >= kLogFileHeaderSize) {
      end = IterateLog(data, kLogFileHeaderSize, {},
                       LogSource{.path = last->Path(), .fid = last->Fid()}, opt_, NoopEntry);
    }
    if (!end) return Wrapf(end.error(), "while iterating over: %s", last->Path().c_str());
    if (auto err = last->Truncate(*end)) {
      return Wrapf(err, "while truncating last value log file: %s", last->Path().c_str());
    }
  }
  // A writable open starts a new file each time; older ones are read but not appended to.
  return WrapText(CreateFile(), "Error while creating log file in valueLog.open");
}

core::Error ValueLog::CreateFile() {
  uint32_t fid;
  {
    // The lock is not held while the file is created, so the assertion below checks that no newer
    // file was added in between. If the open fails, max_fid_ and the append offset are unchanged.
    std::shared_lock lock(files_mu_);
    fid = max_fid_ + 1;
  }
  const std::string path = VlogFilePath(opt_.ValueDir, fid);
  auto f = LogFile::Open(path, fid, kOpenReadWrite | kOpenCreate | kOpenExclusive,
                         uint64_t(2 * opt_.ValueLogFileSize), registry_, opt_);
  if (!f) return f.error();
  std::unique_lock lock(files_mu_);
  AssertTrue(fid > max_fid_);
  files_[fid] = std::move(*f);
  max_fid_ = fid;
  writable_offset_.store(kLogFileHeaderSize, std::memory_order_release);
  num_entries_written_ = 0;
  return {};
}

uint32_t ValueLog::MaxFid() const {
  std::shared_lock lock(files_mu_);
  return max_fid_;
}

std::vector<uint32_t> ValueLog::Fids() const {
  std::shared_lock lock(files_mu_);
  std::vector<uint32_t> out;
  for (const auto& [fid, f] : files_) out.push_back(fid);
  return out;
}

int64_t ValueLog::Bytes() const {
  std::shared_lock lock(files_mu_);
  int64_t total = 0;
  // Finished files were cut to their end; the current one is mapped ahead of its append offset.
  for (const auto& [fid, f] : files_) total += fid == max_fid_ ? f->WriteAt() : f->Size();
  return total;
}

bool ValueLog::RolloverDue() const {
  return int64_t(WritableOffset()) > opt_.ValueLogFileSize ||
         num_entries_written_ > opt_.ValueLogMaxEntries;
}

core::Error ValueLog::Rollover() {
  std::shared_ptr<LogFile> cur;
  {
    std::shared_lock lock(files_mu_);
    cur = files_.at(max_fid_);
  }
  // Must come before CreateFile, which resets the append offset to the header size; the old file
  // would then be finished at the wrong position.
  if (auto err = cur->DoneWriting(WritableOffset())) return err;
  return CreateFile();
}

core::Error ValueLog::Write(std::span<const VlogWrite> reqs) {
  if (opt_.InMemory) return {};
  if (opt_.ReadOnly || closed_) return Errorf("value log is not writable");
  // Validate: every entry must be addressable with 32-bit offsets in the file it lands in.
  uint64_t offset = WritableOffset();
  // Runs over the whole batch before the first byte is written, so a refusal here leaves the files
  // untouched. A 10-byte key with a 64-byte value counts as 100. Once the sum reaches
  // ValueLogFileSize, the next request is reckoned from 0.
  for (const VlogWrite& r : reqs) {
    uint64_t size = 0;
    for (const Entry& e : r.entries) size += e.Key.size() + e.Value.size() + 26;
    offset += size;
    if (offset > UINT32_MAX) {
      return WrapText(Errorf("Request size offset %llu is bigger than maximum offset %u",
                             static_cast<unsigned long long>(offset), UINT32_MAX),
                      "while validating writes");
    }
    if (int64_t(offset) >= opt_.ValueLogFileSize) offset = 0;
  }

  uint64_t batchWritten = 0;
  for (const VlogWrite& r : reqs) {
    r.ptrs->assign(r.entries.size(), ValuePointer{});
    std::vector<int64_t> sizes;
    sizes.reserve(r.entries.size());
    // Fetched anew for each request because the previous one may have rolled over. No rollover
    // happens inside a request, so all its logged values lie in one file.
    std::shared_ptr<LogFile> cur;
    {
      std::shared_lock lock(files_mu_);
      cur = files_.at(max_fid_);
    }
    uint32_t written = 0;
    int64_t bytes = 0;
    for (size_t i = 0; i < r.entries.size(); ++i) {
      Entry& e = r.entries[i];
      sizes.push_back(int64_t(e.Value.size()));
      // Read again for each entry, as the threshold may move; without a VlogThreshold the fixed
      // option applies.
      const int64_t threshold = threshold_ ? threshold_->Current() : opt_.ValueThreshold;
      if (e.SkipVlogAndSetThreshold(threshold)) continue;  // stays inline
      const uint32_t at = cur->WriteAt();
      const uint8_t meta = e.meta & uint8_t(~(kMetaTxnMember | kMetaTxnEnd));
      auto n = cur->WriteEntry(e.Key, e.Value, meta, e.UserMeta, e.ExpiresAt);
      if (!n) return n.error();
      (*r.ptrs)[i] = ValuePointer{.Fid = cur->Fid(), .Len = *n, .Offset = at};
      // Stored only after the entry is in the file, so a Read that passes the offset check finds
      // its bytes written.
      writable_offset_.store(cur->WriteAt(), std::memory_order_release);
      ++written;
      bytes += *n;
    }
    NumWritesVlogAdd(opt_.MetricsEnabled, written);
    NumBytesWrittenVlogAdd(opt_.MetricsEnabled, bytes);
    num_entries_written_ += written;
    batchWritten += written;
    if (threshold_) threshold_->Update(std::move(sizes));
    if (RolloverDue()) {
      if (auto err = Rollover()) return err;
    }
  }
  if (RolloverDue()) {
    if (auto err = Rollover()) return err;
  }
  // A batch whose values all stay inline has nothing here to wait for (a file it rolled over
  // from was synced by the rollover; earlier batches synced their own bytes).
  if (opt_.SyncWrites && batchWritten > 0) {
    std::shared_ptr<LogFile> cur;
    {
      std::shared_lock lock(files_mu_);
      cur = files_.at(max_fid_);
    }
    // The batch's memtable entries point at these bytes: they must be durable first.
    if (auto err = cur->Sync()) {
      opt_.Errorf("Error while curlf sync: %s\n", err.Message().c_str());
      return err;
    }
  }
  return {};
}

core::Result<ReadValue> ValueLog::Read(const ValuePointer& vp) const {
  ReadValue out;
  {
    std::shared_lock lock(files_mu_);
    auto it = files_.find(vp.Fid);
    if (it == files_.end()) return core::Fail(Errorf("file with ID: %u not found", vp.Fid));
    // Read-only logs skip this check, since nothing here sets their append offset.
    if (!opt_.ReadOnly && vp.Fid == max_fid_ && vp.Offset >= WritableOffset()) {
      return core::Fail(Errorf("Invalid value pointer offset: %u greater than current offset: %u",
                               vp.Offset, WritableOffset()));
    }
    out.file_ = it->second;
  }
  // Taken after files_mu_ is released. The shared pointer keeps the LogFile object alive even if
  // DecrIteratorCount removes it from the map in between.
  out.lock_ = std::shared_lock(out.file_->Lock());
  std::span<const uint8_t> data = out.file_->Data();
  // Summed in 64 bits: two large 32-bit values would wrap and could pass the range check.
  const uint64_t end = uint64_t(vp.Offset) + vp.Len;
  if (end > data.size() || end > out.file_->Size()) return core::Fail(ErrEOF);
  std::span<const uint8_t> buf = data.subspan(vp.Offset, vp.Len);
  NumReadsVlogAdd(opt_.MetricsEnabled, 1);
  NumBytesReadVlogAdd(opt_.MetricsEnabled, vp.Len);

  auto invalid = [&] {
    opt_.Errorf("Invalid read: vp: %s", PointerText(vp).c_str());
    return Errorf("Invalid read: Len: %u read at:[%u:%llu]", vp.Len, vp.Offset,
                  static_cast<unsigned long long>(end));
  };
  if (buf.size() < kLogChecksumSize) return core::Fail(invalid());
  if (opt_.VerifyValueChecksum) {
    // The checksum covers the stored bytes, before decryption; the last kLogChecksumSize bytes
    // hold the sum itself.
    const size_t body = buf.size() - kLogChecksumSize;
    if (CRC32C(buf.subspan(0, body)) != LoadBE32(buf.data() + body)) {
      return core::Fail(
          Wrapf(ErrChecksumMismatch, "value corrupted for vp: %s", PointerText(vp).c_str()));
    }
  }
  EntryHeader h;
  const size_t hlen = h.Decode(buf);
  // The lengths come from the entry itself, so they are checked against the pointer's length
  // before they are used to slice.
  if (hlen == 0 || uint64_t(hlen) + h.klen + h.vlen + kLogChecksumSize > buf.size()) {
    return core::Fail(invalid());
  }
  std::span<const uint8_t> kv = buf.subspan(hlen, size_t(h.klen) + h.vlen);
  if (out.file_->Encrypted()) {
    out.plain_.resize(kv.size());
    if (auto err =
            out.file_->Cipher()(kv, vp.Offset, reinterpret_cast<uint8_t*>(out.plain_.data()))) {
      return core::Fail(WrapText(err, "while decrypting value"));
    }
    out.value_ = std::string_view(out.plain_).substr(h.klen);
  } else {
    out.value_ = std::string_view(reinterpret_cast<const char*>(kv.data()) + h.klen, h.vlen);
  }
  return out;
}

void ValueLog::UpdateDiscardStats(const std::map<uint32_t, int64_t>& stats) {
  if (opt_.InMemory || !discard_) return;
  for (const auto& [fid, n] : stats) {
    if (fid != 0) discard_->Update(fid, n);
  }
}

core::Error ValueLog::DeleteFile(const std::shared_ptr<LogFile>& f) {
  if (discard_) discard_->Update(f->Fid(), -1);
  return f->Delete();  // takes the file's lock exclusively: waits for its readers
}

core::Error ValueLog::DecrIteratorCount() {
  // fetch_sub returns the old count: going from 2 to 1 stops here, and only the caller that takes
  // it from 1 to 0 deletes the waiting files.
  if (num_active_iterators_.fetch_sub(1, std::memory_order_acq_rel) != 1) return {};
  std::vector<std::shared_ptr<LogFile>> doomed;
  {
    std::unique_lock lock(files_mu_);
    for (uint32_t fid : files_to_delete_) {
      auto it = files_.find(fid);
      if (it == files_.end()) continue;
      doomed.push_back(it->second);
      files_.erase(it);
    }
    files_to_delete_.clear();
  }
  core::Error first;
  // Done without files_mu_, as a deletion waits for the file's readers and would hold up other
  // lookups. A failure does not stop the rest; the first error is returned.
  for (const auto& f : doomed) {
    if (auto err = DeleteFile(f); err && !first) first = err;
  }
  return first;
}

core::Error ValueLog::Close() {
  // A second call does nothing, so the destructor may follow an explicit Close. The destructor
  // drops the error; a caller that needs it has to call Close first.
  if (closed_) return {};
  closed_ = true;
  if (opt_.InMemory) return {};
  opt_.Debugf("Stopping garbage collection of values.");
  core::Error first;
  std::unique_lock lock(files_mu_);
  for (auto& [fid, f] : files_) {
    const int64_t cut = (!opt_.ReadOnly && fid == max_fid_) ? int64_t(WritableOffset()) : -1;
    if (auto err = f->Close(cut); err && !first) first = err;
  }
  if (discard_) {
    if (auto err = discard_->Close(); err && !first) first = err;
  }
  return first;
}

}  // namespace ketradb
