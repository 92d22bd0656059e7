#pragma once
// Whole-file reads with a size bound, and durable whole-file replacement.
//
// Files that must never be seen half-written (release wallets, and the like) are replaced through
// "<path>.tmp": written with the given mode, flushed to disk, renamed over the path, and the
// directory flushed after the rename, so a crash leaves either the old or the new file.
//
// Thread safety: free functions; concurrent replacement of one path must be serialised by the
// caller (the temporary name is shared).
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// The cause (wrapped) of a read of a path where no file exists.
inline const Error ErrFileNotFound = Error::New("no such file or directory");

// The bytes of the regular file at `path`. Errors: "open <path>: <reason>" (wrapping
// ErrFileNotFound when nothing exists there), "read <path>: not a regular file" (a FIFO, device
// or directory is never read, so start-up cannot block on one), "read <path>: file is larger
// than N bytes" once more than `max_bytes` arrive.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// Replaces the file at `path` with `bytes` through "<path>.tmp" (mode `mode` exactly, never
// written through a link planted at the temporary name), flushing the file before the rename and
// the directory after it. On failure the temporary file is removed and the old file is intact.
Error WriteFileDurably(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Flushes the directory `dir` (after a rename or a create inside it).
Error SyncDir(const std::string& dir);

// The directory part of `path` ("." when there is none).
std::string DirOf(const std::string& path);

// The system's text for errno `e`, lower-cased at its start ("permission denied").
std::string ErrnoText(int e);

}  // namespace core
