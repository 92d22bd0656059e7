#pragma once
// The open manifest file "MANIFEST" in Dir (reached through Options::FS): replayed at open,
// appended to (one checksummed record per change set, fsynced) for every change to the set of
// tables, and rewritten from scratch as one record of the current tables when deletions pile up.
// Layout: FORMATS.md, "Manifest".
//
// Invariants (guarded by append_lock_): manifest_ is the state the file describes (after a
// failed write or sync it may hold changes the file lacks: the file is then refused further
// changes, see addChanges); the file ends at file_size_, right after the last whole record.
//
// Thread safety: addChanges, rewrite and close may be called from any thread; addChanges calls
// are serialised by append_lock_ (apply, write, rewrite and sync included). The Manifest returned
// by openOrCreateManifestFile belongs to the caller and is independent of the file's own copy.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "ketradb/fs/fs.h"
#include "ketradb/manifest_format.h"

namespace ketradb {

struct Options;

class manifestFile {
 public:
  manifestFile(const manifestFile&) = delete;
  manifestFile& operator=(const manifestFile&) = delete;
  ~manifestFile();  // closes the file when close was not called

  // Appends `changes` as one record and syncs the file. The changes are first checked against
  // the file's own Manifest and applied only when all of them apply (otherwise that error, and
  // nothing changes or is written). When Deletions > deletionsRewriteThreshold and Deletions >
  // 10 * (Creations - Deletions), the file is rewritten instead (the new file holds these
  // changes). A no-op in memory. A write, sync or rewrite error is returned and makes every later
  // call fail with it: the file's content is then unknown, so nothing more is appended to it.
  core::Error addChanges(const ManifestChangeSet& changes, const Options& opt);

  // Writes "MANIFEST-REWRITE" holding the header and one create change per live table, syncs it,
  // renames it over "MANIFEST", syncs the directory and continues appending to the new file
  // (Creations = tables, Deletions = 0). On failure "MANIFEST" is left as it was before the
  // rename, "MANIFEST-REWRITE" may remain, and the file takes no more changes.
  core::Error rewrite();

  // Closes the file. Idempotent; later addChanges calls fail.
  core::Error close();

  // A copy of the file's own Manifest.
  Manifest manifestCopy() const;
  // Where the next record goes (the file's size).
  uint64_t fileSize() const;

  // Threshold of deletions for a rewrite (10000; tests may lower it).
  int64_t deletionsRewriteThreshold = kDeletionsRewriteThreshold;

 private:
  friend core::Result<std::pair<std::unique_ptr<manifestFile>, Manifest>> openOrCreateManifestFile(
      const Options& opt);
  manifestFile(std::shared_ptr<FileSystem> fs, std::string directory, uint16_t external_magic,
               bool in_memory, bool read_only);
  core::Error rewriteLocked();
  core::Error fail(core::Error err);  // REQUIRES: append_lock_ held; keeps err as broken_

  const std::shared_ptr<FileSystem> fs_;  // never null
  const std::string directory_;
  const uint16_t externalMagic_;
  const bool inMemory_;
  const bool readOnly_;
  mutable std::mutex append_lock_;
  std::unique_ptr<File> file_;  // guarded by append_lock_; null when closed
  uint64_t file_size_ = 0;      // guarded by append_lock_
  Manifest manifest_;           // guarded by append_lock_
  core::Error broken_;          // guarded by append_lock_; set by a failed write, sync or rewrite
};

// Opens Dir/MANIFEST (read-only when opt.ReadOnly), replays it and, unless read-only, truncates
// it to the end of the last whole record. A missing file is created by the rewrite procedure
// (an empty manifest: 20 bytes) unless read-only ("no manifest found, required for read-only
// db"). In memory nothing is touched and both Manifests are empty. Replay errors are returned
// as ReplayManifestFile gives them.
core::Result<std::pair<std::unique_ptr<manifestFile>, Manifest>> openOrCreateManifestFile(
    const Options& opt);

// helpRewrite: writes `m` as a new Dir/MANIFEST through Dir/MANIFEST-REWRITE (mode 0600, synced,
// renamed, directory synced) and returns the new file opened read-write, with its size.
core::Result<std::pair<std::unique_ptr<File>, uint64_t>> helpRewrite(FileSystem& fs,
                                                                     const std::string& dir,
                                                                     const Manifest& m,
                                                                     uint16_t external_magic);

}  // namespace ketradb
