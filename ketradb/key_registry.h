#pragma once
// The key registry: the engine's data keys, kept in the file "KEYREGISTRY" in Dir.
//
// A master key (Options::EncryptionKey, 16, 24 or 32 bytes) never encrypts data itself; it
// encrypts a series of random data keys, and each log file or table names the id of the data key
// that encrypted it. Id 0 means "not encrypted". Without a master key the registry file is still
// written (IV and plain sanity text, no keys) and nothing is encrypted.
//
// The file is only ever replaced whole (written to "REWRITE-KEYREGISTRY", synced, renamed over
// "KEYREGISTRY", directory synced) or appended to by rotation, one record per new key, through a
// descriptor opened with data-synchronous writes. Layout: FORMATS.md, "Key registry".
//
// Invariants (guarded by mu_): every id in data_keys_ is <= next_key_id_; when data_keys_ is not
// empty, data_keys_ holds next_key_id_ and last_created_ is the largest CreatedAt; in memory the
// keys are plaintext; the file (when open) ends at file_size_, right after the last whole record.
//
// Thread safety: all methods may be called from any thread. Lookups take the shared lock;
// rotation takes the exclusive lock and re-checks whether it is due, so concurrent callers create
// at most one key per rotation period.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "ketradb/key_registry_format.h"

namespace ketradb {

struct Options;

inline constexpr std::string_view kKeyRegistryFileName = "KEYREGISTRY";
inline constexpr std::string_view kKeyRegistryRewriteFileName = "REWRITE-KEYREGISTRY";

// "Encryption key's length should beeither 16, 24, or 32 bytes" (the text is the system's own).
inline const core::Error ErrInvalidEncryptionKey =
    core::Error::New("Encryption key's length should beeither 16, 24, or 32 bytes");
// A data-key id the registry does not hold.
inline const core::Error ErrInvalidDataKeyID = core::Error::New("Invalid datakey id");

struct KeyRegistryOptions {
  std::string Dir;
  bool ReadOnly = false;
  std::vector<uint8_t> EncryptionKey;  // master key; empty = no encryption
  core::Duration EncryptionKeyRotationDuration = std::chrono::hours(24 * 10);
  bool InMemory = false;
  core::Clock Clock;  // the current time for rotation; null = core::Now
};

// The registry options of a database.
KeyRegistryOptions KeyRegistryOptionsFrom(const Options& opt);

class KeyRegistry {
 public:
  KeyRegistry(const KeyRegistry&) = delete;
  KeyRegistry& operator=(const KeyRegistry&) = delete;
  ~KeyRegistry();  // closes the file when Close was not called

  // OpenKeyRegistry. Refuses a master key of a bad length before touching any file ("During
  // OpenKeyRegistry err: Encryption key's length ..."). In memory: an empty registry, no file.
  // Otherwise opens Dir/KEYREGISTRY (creating it unless read-only), checks the sanity text
  // (ErrEncryptionKeyMismatch) and reads every record. A record cut short by the end of the file
  // ends the list, and so does a last record that was never written whole (zero-filled, or
  // failing to decode behind a matching checksum: FinalRecord::kDropUnwritten); a read-write open
  // then truncates the file after the last whole record so that the next append starts at a
  // record boundary. A read-only registry ignores such a record and never writes.
  static core::Result<std::unique_ptr<KeyRegistry>> Open(KeyRegistryOptions opt);

  // Closes the registry file (nothing to do when read-only or in memory). Idempotent.
  core::Error Close();

  // The key with `id`: null for id 0 (unencrypted); "Error for the KEY ID %d err: Invalid datakey
  // id" (wrapping ErrInvalidDataKeyID) for an id the registry does not hold.
  core::Result<std::shared_ptr<const ketradb::DataKey>> DataKey(uint64_t id) const;

  // The current data key: null without a master key; otherwise the newest key, first creating
  // (and, unless in memory, appending to the file) a new one with the next id when none exists or
  // EncryptionKeyRotationDuration has passed since the newest was created. A read-only registry
  // does not rotate: it returns its newest key, or an error when it holds none.
  core::Result<std::shared_ptr<const ketradb::DataKey>> LatestDataKey();

  // The largest key id so far (0 when none).
  uint64_t NextKeyID() const;

 private:
  explicit KeyRegistry(KeyRegistryOptions opt);
  std::shared_ptr<const ketradb::DataKey> NewestLocked() const;
  core::Result<std::shared_ptr<const ketradb::DataKey>> RotateLocked(int64_t now_unix);

  const KeyRegistryOptions opt_;
  mutable std::shared_mutex mu_;
  DataKeyMap data_keys_;      // guarded by mu_
  int64_t last_created_ = 0;  // guarded by mu_; Unix seconds of the newest key
  uint64_t next_key_id_ = 0;  // guarded by mu_; the newest key's id
  int fd_ = -1;               // guarded by mu_; -1 when read-only, in memory or closed
  uint64_t file_size_ = 0;    // guarded by mu_; where the next record goes
};

inline core::Result<std::unique_ptr<KeyRegistry>> OpenKeyRegistry(KeyRegistryOptions opt) {
  return KeyRegistry::Open(std::move(opt));
}

// Writes a registry holding `keys` (plaintext in memory, sealed with opt.EncryptionKey in the
// file) as opt.Dir/KEYREGISTRY: fresh random IV, temporary file "REWRITE-KEYREGISTRY" (mode 0600,
// synced), rename, directory synced. On failure the temporary file is removed and any earlier
// KEYREGISTRY is left as it was.
core::Error WriteKeyRegistry(const DataKeyMap& keys, const KeyRegistryOptions& opt);

}  // namespace ketradb
