#include "ketradb/key_registry.h"

#include <mutex>
#include <utility>

#include "core/random.h"
#include "ketradb/base/cipher.h"
#include "ketradb/base/errors.h"
#include "ketradb/options.h"

namespace ketradb {
namespace {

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
  out.FS = opt.FS;
  return out;
}

core::Error WriteKeyRegistry(const DataKeyMap& keys, const KeyRegistryOptions& opt) {
  uint8_t iv[kCipherIVSize];
  if (auto err = core::RandomBytes(iv)) {
    return WrapText(err, "Error while generating IV in WriteKeyRegistry");
  }
  auto buf = BuildKeyRegistry(iv, opt.EncryptionKey, keys);
  if (!buf) return buf.error();

  FileSystem& fs = FileSystemOr(opt.FS);
  const std::string tmp = JoinPath(opt.Dir, kKeyRegistryRewriteFileName);
  auto opened =
      fs.OpenFile(tmp, kOpenCreate | kOpenTruncate | kOpenReadWrite | kOpenDataSync, 0600);
  if (!opened) {
    return WrapText(opened.error(), "Error while opening tmp file in WriteKeyRegistry");
  }
  File& f = **opened;
  auto fail = [&](core::Error err, const char* context) {
    (void)f.Close();
    (void)fs.Remove(tmp);
    return WrapText(err, context);
  };
  // The file may have existed with wider permissions: data keys are secrets.
  if (auto err = f.Chmod(0600))
    return fail(err, "Error while opening tmp file in WriteKeyRegistry");
  if (auto err = f.WriteAt(*buf, 0))
    return fail(err, "Error while writing buf in WriteKeyRegistry");
  if (auto err = f.Sync()) return fail(err, "Error while syncing tmp file in WriteKeyRegistry");
  if (auto err = f.Close()) return fail(err, "Error while closing tmp file in WriteKeyRegistry");
  const std::string path = JoinPath(opt.Dir, kKeyRegistryFileName);
  if (auto err = fs.Rename(tmp, path)) {
    return fail(err, "Error while renaming file in WriteKeyRegistry");
  }
  return WrapText(fs.SyncDir(opt.Dir.empty() ? "." : opt.Dir),
                  "Error while syncing directory in WriteKeyRegistry");
}

KeyRegistry::KeyRegistry(KeyRegistryOptions opt) : opt_(WithDefaultClock(std::move(opt))) {}

KeyRegistry::~KeyRegistry() = default;

core::Result<std::unique_ptr<KeyRegistry>> KeyRegistry::Open(KeyRegistryOptions opt) {
  if (!opt.EncryptionKey.empty() && !ValidAESKeyLength(opt.EncryptionKey.size())) {
    return core::Fail(WrapText(ErrInvalidEncryptionKey, "During OpenKeyRegistry"));
  }
  std::unique_ptr<KeyRegistry> kr(new KeyRegistry(std::move(opt)));
  const KeyRegistryOptions& o = kr->opt_;
  if (o.InMemory) return kr;

  FileSystem& fs = FileSystemOr(o.FS);
  const std::string path = JoinPath(o.Dir, kKeyRegistryFileName);
  const uint32_t flags = o.ReadOnly ? kOpenReadOnly : (kOpenReadWrite | kOpenDataSync);
  auto opened = fs.OpenFile(path, flags);
  if (!opened && opened.error().Is(ErrFileNotFound)) {
    if (o.ReadOnly) return kr;  // nothing to read and nothing may be written
    if (auto err = WriteKeyRegistry({}, o)) {
      return core::Fail(WrapText(err, "Error while writing key registry."));
    }
    opened = fs.OpenFile(path, flags);
    if (!opened) {
      return core::Fail(
          WrapText(opened.error(), "Error while opening newly created key registry."));
    }
  } else if (!opened) {
    return core::Fail(WrapText(opened.error(), "Error while opening key registry."));
  }
  kr->file_ = std::move(*opened);  // closed by the destructor on any failure below
  File& f = *kr->file_;

  auto bytes = ReadAll(f);
  if (!bytes) return core::Fail(WrapText(bytes.error(), "Error while reading key registry."));
  // An unwritten last record (a crash during an append) never held a key in use: drop it like
  // a record cut short.
  auto parsed = ParseKeyRegistry(*bytes, o.EncryptionKey, FinalRecord::kDropUnwritten);
  if (!parsed) return core::Fail(parsed.error());

  if (o.ReadOnly) {
    (void)f.Close();
    kr->file_.reset();
  } else if (parsed->whole_size < bytes->size()) {
    // A record cut short or never written (an interrupted append): drop it, so that the next
    // record appended follows the last whole one instead of the torn bytes.
    core::Error err = f.Truncate(parsed->whole_size);
    if (!err) err = f.Sync();
    if (err) return core::Fail(WrapText(err, "Error while truncating key registry."));
  }
  kr->data_keys_ = std::move(parsed->keys);
  kr->next_key_id_ = parsed->next_key_id;
  kr->last_created_ = parsed->last_created;
  kr->file_size_ = parsed->whole_size;
  return kr;
}

core::Error KeyRegistry::Close() {
  std::unique_lock lock(mu_);
  if (!file_) return {};
  std::unique_ptr<File> f = std::move(file_);
  return WrapText(f->Close(), "Error while closing key registry");
}

core::Result<std::shared_ptr<const DataKey>> KeyRegistry::DataKey(uint64_t id) const {
  if (id == 0) return nullptr;
  std::shared_lock lock(mu_);
  auto it = data_keys_.find(id);
  if (it == data_keys_.end()) {
    return core::Fail(Wrapf(ErrInvalidDataKeyID, "Error for the KEY ID %llu",
                            static_cast<unsigned long long>(id)));
  }
  return it->second;
}

uint64_t KeyRegistry::NextKeyID() const {
  std::shared_lock lock(mu_);
  return next_key_id_;
}

std::shared_ptr<const DataKey> KeyRegistry::NewestLocked() const {
  auto it = data_keys_.find(next_key_id_);
  return it == data_keys_.end() ? nullptr : it->second;
}

core::Result<std::shared_ptr<const DataKey>> KeyRegistry::LatestDataKey() {
  if (opt_.EncryptionKey.empty()) return nullptr;
  const core::Time now = opt_.Clock();
  // REQUIRES: mu_ held (either way).
  auto current = [&]() -> std::shared_ptr<const ketradb::DataKey> {
    auto newest = NewestLocked();
    if (!newest) return nullptr;
    const core::Duration age = now.Sub(core::Time::FromUnix(last_created_, 0));
    return age < opt_.EncryptionKeyRotationDuration ? newest : nullptr;
  };
  {
    std::shared_lock lock(mu_);
    if (auto key = current()) return key;
  }
  std::unique_lock lock(mu_);
  if (auto key = current()) return key;  // another caller rotated meanwhile
  if (opt_.ReadOnly) {
    if (auto newest = NewestLocked()) return newest;
    return core::Fail(Errorf("key registry is read-only: cannot create a data key"));
  }
  return RotateLocked(now.UnixSeconds());
}

core::Result<std::shared_ptr<const DataKey>> KeyRegistry::RotateLocked(int64_t now_unix) {
  ketradb::DataKey key;
  key.Data.resize(opt_.EncryptionKey.size());
  key.Iv.resize(kCipherIVSize);
  if (auto err = core::RandomBytes(key.Data))
    return core::Fail(WrapText(err, "While generating key"));
  if (auto err = core::RandomBytes(key.Iv)) return core::Fail(WrapText(err, "While generating IV"));
  key.KeyId = next_key_id_ + 1;
  key.CreatedAt = now_unix;

  if (!opt_.InMemory) {
    const std::string path = JoinPath(opt_.Dir, kKeyRegistryFileName);
    if (!file_) return core::Fail(Errorf("key registry %s is closed", path.c_str()));
    std::vector<uint8_t> record;
    if (auto err = AppendDataKeyRecord(record, opt_.EncryptionKey, key)) return core::Fail(err);
    if (auto err = file_->WriteAt(record, file_size_)) {
      // Best effort: keep the file ending at a record boundary for the next attempt.
      (void)file_->Truncate(file_size_);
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
