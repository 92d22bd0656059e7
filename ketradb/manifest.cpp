#include "ketradb/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/file.h"
#include "ketradb/base/errors.h"
#include "ketradb/options.h"

namespace ketradb {
namespace {

core::Error ErrnoError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path.c_str(), core::ErrnoText(err).c_str());
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path = dir;
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

int OpenRetry(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

core::Error WriteAllAt(int fd, std::span<const uint8_t> data, uint64_t offset,
                       const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", path, errno);
    if (n == 0) return Errorf("write %s: no progress", path.c_str());
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// The whole file, read until the end (its size is not trusted).
core::Result<std::vector<uint8_t>> ReadAll(int fd, const std::string& path) {
  std::vector<uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(ErrnoError("read", path, errno));
    if (n == 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

core::Error Fsync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return ErrnoError("fsync", path, errno);
  return {};
}

}  // namespace

manifestFile::manifestFile(std::string directory, uint16_t external_magic, bool in_memory,
                           bool read_only)
    : directory_(std::move(directory)),
      externalMagic_(external_magic),
      inMemory_(in_memory),
      readOnly_(read_only) {}

manifestFile::~manifestFile() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::pair<int, uint64_t>> helpRewrite(const std::string& dir, const Manifest& m,
                                                   uint16_t external_magic) {
  const std::vector<uint8_t> buf = BuildManifestFile(m, external_magic);
  const std::string tmp = JoinPath(dir, kManifestRewriteFileName);
  const int fd = OpenRetry(tmp, O_CREAT | O_TRUNC | O_RDWR | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail(ErrnoError("open", tmp, errno));
  auto fail = [&](core::Error err) {
    ::close(fd);
    return core::Fail(std::move(err));
  };
  if (auto err = WriteAllAt(fd, buf, 0, tmp)) return fail(err);
  if (auto err = Fsync(fd, tmp)) return fail(err);
  if (::close(fd) != 0) return core::Fail(ErrnoError("close", tmp, errno));

  const std::string path = JoinPath(dir, kManifestFileName);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return core::Fail(ErrnoError("rename", tmp, errno));
  }
  const int nfd = OpenRetry(path, O_RDWR);
  if (nfd < 0) return core::Fail(ErrnoError("open", path, errno));
  if (auto err = core::SyncDir(dir.empty() ? "." : dir)) {
    ::close(nfd);
    return core::Fail(err);
  }
  return std::pair{nfd, static_cast<uint64_t>(buf.size())};
}

core::Result<std::pair<std::unique_ptr<manifestFile>, Manifest>> openOrCreateManifestFile(
    const Options& opt) {
  std::unique_ptr<manifestFile> mf(
      new manifestFile(opt.Dir, opt.ExternalMagicVersion, opt.InMemory, opt.ReadOnly));
  if (opt.InMemory) return std::pair{std::move(mf), Manifest{}};

  const std::string path = JoinPath(opt.Dir, kManifestFileName);
  const int fd = OpenRetry(path, opt.ReadOnly ? O_RDONLY : O_RDWR);
  if (fd < 0 && errno == ENOENT) {
    if (opt.ReadOnly) return core::Fail(Errorf("no manifest found, required for read-only db"));
    Manifest empty;
    auto created = helpRewrite(opt.Dir, empty, opt.ExternalMagicVersion);
    if (!created) return core::Fail(created.error());
    mf->fd_ = created->first;
    mf->file_size_ = created->second;
    return std::pair{std::move(mf), Manifest{}};
  }
  if (fd < 0) return core::Fail(ErrnoError("open", path, errno));
  mf->fd_ = fd;  // closed by the destructor on any failure below

  auto bytes = ReadAll(fd, path);
  if (!bytes) return core::Fail(bytes.error());
  auto replayed = ReplayManifestFile(*bytes, opt.ExternalMagicVersion, &opt);
  if (!replayed) return core::Fail(replayed.error());

  if (!opt.ReadOnly && replayed->valid_length < bytes->size()) {
    // A torn last append: drop it so that the next record follows the last whole one.
    opt.Warningf("MANIFEST: dropping %llu bytes of an incomplete last record at offset %llu",
                 static_cast<unsigned long long>(bytes->size() - replayed->valid_length),
                 static_cast<unsigned long long>(replayed->valid_length));
    if (::ftruncate(fd, static_cast<off_t>(replayed->valid_length)) != 0) {
      return core::Fail(ErrnoError("truncate", path, errno));
    }
    if (auto err = Fsync(fd, path)) return core::Fail(err);
  }
  mf->file_size_ = replayed->valid_length;
  mf->manifest_ = replayed->manifest.clone();
  return std::pair{std::move(mf), std::move(replayed->manifest)};
}

core::Error manifestFile::fail(core::Error err) {
  if (!broken_) broken_ = err;
  return err;
}

core::Error manifestFile::addChanges(const ManifestChangeSet& changes, const Options& opt) {
  if (inMemory_) return {};
  std::vector<uint8_t> record;
  AppendManifestRecord(record, changes);

  std::lock_guard lock(append_lock_);
  if (broken_) return broken_;
  const std::string path = JoinPath(directory_, kManifestFileName);
  if (fd_ < 0) return Errorf("manifest %s is closed", path.c_str());
  if (readOnly_) return Errorf("manifest %s is read-only", path.c_str());
  // Checked first so that a set that fails half-way leaves the Manifest as it was.
  if (auto err = checkChangeSet(manifest_, changes)) return err;
  if (auto err = applyChangeSet(manifest_, changes, &opt)) return err;

  if (manifest_.Deletions > deletionsRewriteThreshold &&
      manifest_.Deletions > 10 * (manifest_.Creations - manifest_.Deletions)) {
    return rewriteLocked();
  }
  if (auto err = WriteAllAt(fd_, record, file_size_, path)) return fail(err);
  file_size_ += record.size();
  if (auto err = Fsync(fd_, path)) return fail(err);
  return {};
}

core::Error manifestFile::rewrite() {
  std::lock_guard lock(append_lock_);
  if (inMemory_) return {};
  if (broken_) return broken_;
  if (fd_ < 0 || readOnly_) {
    return Errorf("manifest %s is closed or read-only",
                  JoinPath(directory_, kManifestFileName).c_str());
  }
  return rewriteLocked();
}

core::Error manifestFile::rewriteLocked() {
  // The old descriptor stays open until the new file is in place: a failure leaves no
  // descriptor that a later open could reuse under this number.
  auto created = helpRewrite(directory_, manifest_, externalMagic_);
  if (!created) return fail(created.error());
  ::close(std::exchange(fd_, created->first));
  file_size_ = created->second;
  manifest_.Creations = static_cast<int64_t>(manifest_.Tables.size());
  manifest_.Deletions = 0;
  return {};
}

core::Error manifestFile::close() {
  std::lock_guard lock(append_lock_);
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    return ErrnoError("close", JoinPath(directory_, kManifestFileName), errno);
  }
  return {};
}

Manifest manifestFile::manifestCopy() const {
  std::lock_guard lock(append_lock_);
  return manifest_;
}

uint64_t manifestFile::fileSize() const {
  std::lock_guard lock(append_lock_);
  return file_size_;
}

}  // namespace ketradb
