/*
 * Keeps a set of data keys in memory in step with one file on disk. Open reads the file whole,
 * hands the bytes to ParseKeyRegistry and adopts the result; lookups are then answered from the
 * map, and the file is written again only when a key is added. LatestDataKey decides under the
 * lock whether a new key is due and calls RotateLocked, which stores the record before it updates
 * the map, newest id, creation time and file size. WriteKeyRegistry produces a complete file on
 * its own, and Open uses it to create a missing one.
 */
#include "ketradb/key_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/random.h"
#include "ketradb/base/cipher.h"
#include "ketradb/base/errors.h"
#include "ketradb/options.h"

namespace ketradb {
namespace {

// The caller passes errno as a value, so nothing done while formatting the message can change the
// code being reported.
core::Error ErrnoError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path.c_str(), std::strerror(err));
}

// An empty dir yields a bare file name, relative to the working directory; SyncDir maps the same
// case to "." so that both refer to one directory.
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path = dir;
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// On failure errno is left as open set it, and callers read it at once: Open tells a missing file
// (ENOENT) from other errors this way. The mode matters only together with O_CREAT.
int OpenRetry(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Continues after short writes. If a 64-byte record at offset 92 gets only 40 bytes out, the next
// round writes the remaining 24 at offset 132. The explicit offset means the descriptor's own
// position plays no part.
core::Error WriteAllAt(int fd, std::span<const uint8_t> data, uint64_t offset,
                       const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", path, errno);
    // Zero bytes written for a non-empty request would otherwise repeat this loop forever.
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
  // The reported size only saves reallocations; the loop below ends when a read returns 0,
  // whatever fstat said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[4096];
  for (;;) {
    // The bytes collected so far are also the next file offset, so a short or interrupted read
    // resumes without a gap or an overlap.
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(ErrnoError("read", path, errno));
    if (n == 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// A rename is durable only once the directory that holds the name has been synced; syncing the
// file covers its contents alone.
core::Error SyncDir(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  const int fd = OpenRetry(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return ErrnoError("open", path, errno);
  core::Error err;
  // The error is built before the close below, which could overwrite errno.
  if (::fsync(fd) != 0) err = ErrnoError("fsync", path, errno);
  ::close(fd);
  return err;
}

// Runs before opt_ is initialised because opt_ is const and cannot be given a clock later.
// LatestDataKey can therefore call the clock without a null check.
KeyRegistryOptions WithDefaultClock(KeyRegistryOptions opt) {
  if (!opt.Clock) opt.Clock = core::Now;
  return opt;
}

}  // namespace

KeyRegistryOptions KeyRegistryOptionsFrom(const Options& opt) {
  KeyRegistryOptions out;
  out.Dir = opt.Dir;
  out.ReadOnly = opt.ReadOnly;
  out.EncryptionKey = opt.EncryptionKey;
  out.EncryptionKeyRotationDuration = opt.EncryptionKeyRotationDuration;
  out.InMemory = opt.InMemory;
  return out;
}

core::Error WriteKeyRegistry(const DataKeyMap& keys, const KeyRegistryOptions& opt) {
  uint8_t iv[kCipherIVSize];
  if (auto err = core::RandomBytes(iv)) {
    return WrapText(err, "Error while generating IV in WriteKeyRegistry");
  }
  // The whole image is built in memory before any file is opened, so a failed encryption leaves
  // the directory untouched.
  auto buf = BuildKeyRegistry(iv, opt.EncryptionKey, keys);
  if (!buf) return buf.error();

  const std::string tmp = JoinPath(opt.Dir, kKeyRegistryRewriteFileName);
  // O_TRUNC discards whatever an interrupted earlier rewrite left under the temporary name.
  const int fd = OpenRetry(tmp, O_CREAT | O_TRUNC | O_WRONLY | O_DSYNC, 0600);
  if (fd < 0) {
    return WrapText(ErrnoError("open", tmp, errno),
                    "Error while opening tmp file in WriteKeyRegistry");
  }
  // Common exit for every failure once the temporary file exists. close_fd is false after close
  // has been called, even if it failed: the descriptor number may already belong to another
  // thread's file.
  auto fail = [&](core::Error err, const char* context, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return WrapText(err, context);
  };
  // The file may have existed with wider permissions: data keys are secrets.
  if (::fchmod(fd, 0600) != 0) {
    return fail(ErrnoError("chmod", tmp, errno), "Error while opening tmp file in WriteKeyRegistry",
                true);
  }
  if (auto err = WriteAllAt(fd, *buf, 0, tmp)) {
    return fail(err, "Error while writing buf in WriteKeyRegistry", true);
  }
  // Must come before the rename; otherwise a crash could leave the final name pointing at contents
  // that never reached the disk.
  if (::fsync(fd) != 0) {
    return fail(ErrnoError("fsync", tmp, errno), "Error while syncing tmp file in WriteKeyRegistry",
                true);
  }
  if (::close(fd) != 0) {
    return fail(ErrnoError("close", tmp, errno), "Error while closing tmp file in WriteKeyRegistry",
                false);
  }
  const std::string path = JoinPath(opt.Dir, kKeyRegistryFileName);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(ErrnoError("rename", tmp, errno), "Error while renaming file in WriteKeyRegistry",
                false);
  }
  // The temporary name is gone once the rename succeeds, so this step has nothing to unlink and
  // does not go through fail.
  return WrapText(SyncDir(opt.Dir), "Error while syncing directory in WriteKeyRegistry");
}

KeyRegistry::KeyRegistry(KeyRegistryOptions opt) : opt_(WithDefaultClock(std::move(opt))) {}

KeyRegistry::~KeyRegistry() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::unique_ptr<KeyRegistry>> KeyRegistry::Open(KeyRegistryOptions opt) {
  if (!opt.EncryptionKey.empty() && !ValidAESKeyLength(opt.EncryptionKey.size())) {
    return core::Fail(WrapText(ErrInvalidEncryptionKey, "During OpenKeyRegistry"));
  }
  // Creating the object first gives the descriptor an owner for the error returns below. opt is
  // moved from here, so the rest of the function reads the options through o.
  std::unique_ptr<KeyRegistry> kr(new KeyRegistry(std::move(opt)));
  const KeyRegistryOptions& o = kr->opt_;
  if (o.InMemory) return kr;

  const std::string path = JoinPath(o.Dir, kKeyRegistryFileName);
  // With O_DSYNC each append is on disk when pwrite returns, which is why RotateLocked needs no
  // separate fsync.
  const int flags = o.ReadOnly ? O_RDONLY : (O_RDWR | O_DSYNC);
  int fd = OpenRetry(path, flags);
  if (fd < 0 && errno == ENOENT) {
    if (o.ReadOnly) return kr;  // nothing to read and nothing may be written
    // An empty key map gives a file of just the 28-byte header. It is then reopened with the
    // normal flags, because WriteKeyRegistry closes its own descriptor.
    if (auto err = WriteKeyRegistry({}, o)) {
      return core::Fail(WrapText(err, "Error while writing key registry."));
    }
    fd = OpenRetry(path, flags);
    if (fd < 0) {
      return core::Fail(WrapText(ErrnoError("open", path, errno),
                                 "Error while opening newly created key registry."));
    }
  } else if (fd < 0) {
    return core::Fail(
        WrapText(ErrnoError("open", path, errno), "Error while opening key registry."));
  }
  kr->fd_ = fd;  // closed by the destructor on any failure below

  auto bytes = ReadAll(fd, path);
  if (!bytes) return core::Fail(WrapText(bytes.error(), "Error while reading key registry."));
  // An unwritten last record (a crash during an append) never held a key in use: drop it like
  // a record cut short.
  auto parsed = ParseKeyRegistry(*bytes, o.EncryptionKey, FinalRecord::kDropUnwritten);
  if (!parsed) return core::Fail(parsed.error());

  if (o.ReadOnly) {
    ::close(kr->fd_);
    // Everything needed is in memory by now; -1 keeps the destructor from closing the same
    // descriptor again.
    kr->fd_ = -1;
  } else if (parsed->whole_size < bytes->size()) {
    // A record cut short or never written (an interrupted append): drop it, so that the next
    // record appended follows the last whole one instead of the torn bytes.
    if (::ftruncate(fd, static_cast<off_t>(parsed->whole_size)) != 0 || ::fsync(fd) != 0) {
      return core::Fail(
          WrapText(ErrnoError("truncate", path, errno), "Error while truncating key registry."));
    }
  }
  kr->data_keys_ = std::move(parsed->keys);
  kr->next_key_id_ = parsed->next_key_id;
  kr->last_created_ = parsed->last_created;
  // Appends start here, not at the number of bytes read. A file of 122 bytes with one whole
  // 64-byte record has whole_size 28 + 64 = 92: the 30 torn bytes are cut off and the next record
  // starts at 92.
  kr->file_size_ = parsed->whole_size;
  return kr;
}

core::Error KeyRegistry::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return {};
  // The member is cleared before the close, so a failing close is not repeated by a second Close
  // or by the destructor. Lookups keep working from the map afterwards.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    return WrapText(ErrnoError("close", JoinPath(opt_.Dir, kKeyRegistryFileName), errno),
                    "Error while closing key registry");
  }
  return {};
}

core::Result<std::shared_ptr<const DataKey>> KeyRegistry::DataKey(uint64_t id) const {
  if (id == 0) return nullptr;
  std::shared_lock lock(mu_);
  auto it = data_keys_.find(id);
  if (it == data_keys_.end()) {
    return core::Fail(Wrapf(ErrInvalidDataKeyID, "Error for the KEY ID %llu",
                            static_cast<unsigned long long>(id)));
  }
  // Shared ownership lets the caller go on using the key after the lock is released.
  return it->second;
}

uint64_t KeyRegistry::NextKeyID() const {
  std::shared_lock lock(mu_);
  return next_key_id_;
}

// The caller must hold mu_, shared or exclusive. Despite its name, next_key_id_ is the id of the
// newest key, so with an empty map the lookup finds nothing and gives null.
std::shared_ptr<const DataKey> KeyRegistry::NewestLocked() const {
  auto it = data_keys_.find(next_key_id_);
  return it == data_keys_.end() ? nullptr : it->second;
}

core::Result<std::shared_ptr<const DataKey>> KeyRegistry::LatestDataKey() {
  if (opt_.EncryptionKey.empty()) return nullptr;
  // Read once, so both checks below and the new key's creation time use the same instant.
  const core::Time now = opt_.Clock();
  // REQUIRES: mu_ held (either way).
  auto current = [&]() -> std::shared_ptr<const ketradb::DataKey> {
    auto newest = NewestLocked();
    if (!newest) return nullptr;
    const core::Duration age = now.Sub(core::Time::FromUnix(last_created_, 0));
    // The comparison is strict: with the default of 10 days (864000 seconds), a key created at
    // second T is current up to T + 863999 and due for replacement at T + 864000.
    return age < opt_.EncryptionKeyRotationDuration ? newest : nullptr;
  };
  {
    std::shared_lock lock(mu_);
    // The common case needs only the shared lock, so callers do not block one another while the
    // key is still current.
    if (auto key = current()) return key;
  }
  std::unique_lock lock(mu_);
  if (auto key = current()) return key;  // another caller rotated meanwhile
  if (opt_.ReadOnly) {
    // An expired key is still returned here, since a read-only registry cannot store a successor.
    if (auto newest = NewestLocked()) return newest;
    return core::Fail(Errorf("key registry is read-only: cannot create a data key"));
  }
  return RotateLocked(now.UnixSeconds());
}

// The caller must hold mu_ exclusively. Fields change only after every step that returns an error
// has passed.
core::Result<std::shared_ptr<const DataKey>> KeyRegistry::RotateLocked(int64_t now_unix) {
  ketradb::DataKey key;
  key.Data.resize(opt_.EncryptionKey.size());
  key.Iv.resize(kCipherIVSize);
  if (auto err = core::RandomBytes(key.Data))
    return core::Fail(WrapText(err, "While generating key"));
  if (auto err = core::RandomBytes(key.Iv)) return core::Fail(WrapText(err, "While generating IV"));
  // The first key gets id 1, which leaves 0 free to mean unencrypted.
  key.KeyId = next_key_id_ + 1;
  key.CreatedAt = now_unix;

  if (!opt_.InMemory) {
    const std::string path = JoinPath(opt_.Dir, kKeyRegistryFileName);
    // Read-only registries return earlier in LatestDataKey, so a missing descriptor here means
    // that Close was called.
    if (fd_ < 0) return core::Fail(Errorf("key registry %s is closed", path.c_str()));
    std::vector<uint8_t> record;
    if (auto err = AppendDataKeyRecord(record, opt_.EncryptionKey, key)) return core::Fail(err);
    if (auto err = WriteAllAt(fd_, record, file_size_, path)) {
      // Best effort: keep the file ending at a record boundary for the next attempt.
      (void)!::ftruncate(fd_, static_cast<off_t>(file_size_));
      return core::Fail(WrapText(err, "Error while appending datakey to key registry"));
    }
    file_size_ += record.size();
  }
  // Only a stored key becomes current: a failed append leaves the registry as it was.
  auto stored = std::make_shared<const ketradb::DataKey>(std::move(key));
  next_key_id_ = stored->KeyId;
  last_created_ = stored->CreatedAt;
  data_keys_[stored->KeyId] = stored;
  return stored;
}

}  // namespace ketradb
