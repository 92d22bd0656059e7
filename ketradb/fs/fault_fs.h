#pragma once
// FaultFS: a FileSystem for tests that works on real files through another FileSystem (the POSIX
// one by default) and can
//   - fail chosen operations (by kind, path substring and count) with an injected error, and
//   - simulate a crash (DropUnsyncedData): every file it has seen goes back to what the
//     durability model of fs.h says survives: its content as of its last sync (for a mapped
//     file, the ranges last written back), under the names its directory had at its last
//     SyncDir. A file created but never made durable disappears; a removal or rename that was
//     never made durable is undone.
//
// The model follows files, not names: a rename moves a file's synced content with it, and a
// directory sync records which file each name refers to. Files that existed before FaultFS first
// saw them count as durable with their content at that moment.
//
// Thread safety: every method may be called from any thread (one mutex). DropUnsyncedData
// REQUIRES that no File or MappedFile opened through this FaultFS is still open.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ketradb/fs/fs.h"

namespace ketradb {

enum class FsOp {
  kOpen,
  kRead,
  kWrite,  // File::WriteAt
  kSync,   // File::Sync
  kTruncate,
  kMmap,   // OpenMapped (after the open itself succeeded)
  kMsync,  // MappedFile::Sync
  kRename,
  kRemove,
  kSyncDir,
  kListDir,
};

// The error an injected failure returns unless the rule names another.
inline const core::Error ErrInjected = core::Error::New("injected fault");

class FaultFS final : public FileSystem {
 public:
  explicit FaultFS(std::shared_ptr<FileSystem> base = nullptr);
  ~FaultFS() override;

  // Fails operations of kind `op` on paths containing `path_part` (empty = any path): the first
  // `skip` matching calls succeed, then the next `count` fail (count < 0: all later ones) with
  // `err` wrapped as "<op> <path>: injected fault" context.
  void FailOn(FsOp op, std::string path_part, int skip = 0, int count = 1,
              core::Error err = ErrInjected);
  // Drops every rule and ends a crash set by CrashAfter.
  void ClearFaults();
  // Sets a crash point: the next `ops` operations (of any kind but reads and listings) succeed,
  // then every operation fails with ErrInjected until ClearFaults, as if the machine had stopped
  // there. Stores into mappings cannot be stopped, but no write-back succeeds any more, so
  // DropUnsyncedData then restores the disk as of the crash point. `ops` 0: the very next one.
  void CrashAfter(int ops);
  // Whether the crash point was reached.
  bool Crashed() const;
  // How many calls rules have failed so far.
  int FaultsInjected() const;

  // Simulates a crash as described above. REQUIRES: nothing opened through this FaultFS is open.
  core::Error DropUnsyncedData();

  core::Result<std::unique_ptr<File>> OpenFile(const std::string& path, uint32_t flags,
                                               mode_t mode = 0644) override;
  core::Result<MappedOpen> OpenMapped(const std::string& path, uint32_t flags, uint64_t size,
                                      mode_t mode = 0644) override;
  core::Error Rename(const std::string& from, const std::string& to) override;
  core::Error Remove(const std::string& path) override;
  core::Error SyncDir(const std::string& dir) override;
  core::Result<std::vector<std::string>> ListDir(const std::string& dir) override;

  // Internal to the wrappers (fault_fs.cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ketradb
