#pragma once
// DirLock: the advisory lock that keeps a database directory to one process. The directory
// itself is opened and locked without waiting (flock): exclusively for a read-write open, shared
// for a read-only one. A read-write holder also writes its process id ("%d\n") to "<dir>/LOCK";
// releasing removes that file (read-write only) and closes the directory, which drops the lock.
//
// Thread safety: a DirLock belongs to its owner; Acquire may be called from any thread.
#include <memory>
#include <string>

#include "core/error.h"

namespace ketradb {

class FileSystem;

inline constexpr std::string_view kLockFileName = "LOCK";

class DirLock {
 public:
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();  // Release (errors dropped)

  // Errors: "Cannot acquire directory lock on %q.  Another process is using this ketradb
  // database." (another holder; nothing in the directory changed), "Cannot write pid file %q".
  // The pid file goes through `fs` (null: the default file system).
  static core::Result<std::unique_ptr<DirLock>> Acquire(const std::string& dir, bool readOnly,
                                                        std::shared_ptr<FileSystem> fs = nullptr);
  // Removes the pid file (read-write) and drops the lock. Idempotent.
  core::Error Release();

 private:
  DirLock(std::string dir, int fd, bool readOnly, std::shared_ptr<FileSystem> fs);

  std::string dir_;
  int fd_ = -1;
  bool readOnly_;
  std::shared_ptr<FileSystem> fs_;
};

}  // namespace ketradb
