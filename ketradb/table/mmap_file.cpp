#include "ketradb/table/mmap_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ketradb::table {
namespace {

// Pieces are gathered into writes of about this many bytes: a table is mostly blocks of a few
// KiB, and one write per block would cost a system call each.
constexpr size_t kWriteChunk = 1 << 20;

}  // namespace

MmapFile::MmapFile(std::string path, std::shared_ptr<FileSystem> fs)
    : path_(std::move(path)), fs_(fs ? std::move(fs) : DefaultFileSystem()) {}

MmapFile::~MmapFile() { (void)Close(); }

core::Error MmapFile::mapAll(bool writable) {
  auto m = fs_->OpenMapped(path_, writable ? kOpenReadWrite : kOpenReadOnly, 0);
  if (!m) return m.error();
  file_ = std::move(m->file);
  auto mtime = file_->ModTimeUnixNano();
  if (!mtime) return mtime.error();
  mtime_ns_ = *mtime;
  data_ = file_->Data();
  return {};
}

core::Result<std::unique_ptr<MmapFile>> MmapFile::Open(const std::string& path, bool writable,
                                                       std::shared_ptr<FileSystem> fs) {
  std::unique_ptr<MmapFile> f(new MmapFile(path, std::move(fs)));
  if (auto err = f->mapAll(writable)) return core::Fail(err);
  return f;
}

core::Result<std::unique_ptr<MmapFile>> MmapFile::CreateExclusive(
    const std::string& path, std::span<const std::span<const uint8_t>> pieces, bool writable,
    std::shared_ptr<FileSystem> fs) {
  std::unique_ptr<MmapFile> f(new MmapFile(path, std::move(fs)));
  auto out = f->fs_->OpenFile(path, kOpenReadWrite | kOpenCreate | kOpenExclusive, 0666);
  if (!out) return core::Fail(out.error());
  File& file = **out;
  // From here on the file is ours: any failure removes it. Its own errors would add nothing to
  // the one returned.
  auto fail = [&](core::Error err) {
    (void)file.Close();
    (void)f->Delete();
    return core::Fail(std::move(err));
  };
  std::vector<uint8_t> buf;
  uint64_t offset = 0;
  auto flush = [&]() -> core::Error {
    if (buf.empty()) return {};
    if (auto err = file.WriteAt(buf, offset)) return err;
    offset += buf.size();
    buf.clear();
    return {};
  };
  for (std::span<const uint8_t> p : pieces) {
    if (p.size() >= kWriteChunk) {
      if (auto err = flush()) return fail(err);
      if (auto err = file.WriteAt(p, offset)) return fail(err);
      offset += p.size();
      continue;
    }
    if (buf.size() + p.size() > kWriteChunk) {
      if (auto err = flush()) return fail(err);
    }
    if (buf.capacity() == 0) buf.reserve(kWriteChunk);
    buf.insert(buf.end(), p.begin(), p.end());
  }
  if (auto err = flush()) return fail(err);
  if (auto err = file.Sync()) return fail(err);
  if (auto err = file.Close()) return fail(err);
  if (auto err = f->mapAll(writable)) return fail(err);
  return f;
}

core::Error MmapFile::Sync() {
  if (!file_) return {};
  return file_->SyncAll();
}

core::Error MmapFile::Close() {
  data_ = {};
  if (!file_) return {};
  core::Error err = file_->Close();
  file_.reset();
  return err;
}

core::Error MmapFile::Delete() {
  core::Error first;
  data_ = {};
  if (file_) {
    if (!file_->ReadOnly()) first = file_->Truncate(0);
    if (auto err = file_->Close(); err && !first) first = std::move(err);
    file_.reset();
  }
  if (auto err = fs_->Remove(path_); err && !first) first = std::move(err);
  return first;
}

}  // namespace ketradb::table
