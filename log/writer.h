#pragma once
// Outputs of the logger.
//
// A `Writer` takes whole byte strings; a `LevelWriter` also receives the level of the line it is
// given. The logger hands each line to its output in one `WriteLevel` call, so an output that
// writes each call at once (under its own lock, as FdWriter does) never interleaves lines.
//
// Thread safety: every writer here may be called from any number of threads at once.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "log/level.h"

namespace logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes`; returns their count, or the error that stopped the write.
  virtual core::Result<size_t> Write(std::string_view bytes) = 0;
};

class LevelWriter : public Writer {
 public:
  virtual core::Result<size_t> WriteLevel(Level level, std::string_view bytes) = 0;
};

// A LevelWriter over a plain Writer: the level is ignored.
class LevelWriterAdapter final : public LevelWriter {
 public:
  // REQUIRES: w is not null.
  explicit LevelWriterAdapter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  core::Result<size_t> Write(std::string_view bytes) override { return w_->Write(bytes); }
  core::Result<size_t> WriteLevel(Level, std::string_view bytes) override {
    return w_->Write(bytes);
  }

 private:
  std::shared_ptr<Writer> w_;
};

// Writes to a file descriptor it does not own. Each call is written whole under the writer's
// lock (repeating write(2) after a short write or EINTR), so concurrent calls never interleave.
class FdWriter final : public Writer {
 public:
  // `name` appears in error texts: "write <name>: <reason>".
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  core::Result<size_t> Write(std::string_view bytes) override;

 private:
  const int fd_;
  const std::string name_;
  std::mutex mu_;  // held for the whole of one Write
};

// The process's standard error, one shared writer for every logger (so that all of them share
// one lock), as a LevelWriterAdapter over an FdWriter for descriptor 2.
std::shared_ptr<LevelWriter> Stderr();

// Accepts and drops everything.
class DiscardWriter final : public Writer {
 public:
  core::Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

}  // namespace logging
