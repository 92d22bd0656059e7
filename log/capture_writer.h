#pragma once
// An in-memory output for tests (of the logger and of the components that log): it keeps every
// write, in order.
//
// Thread safety: all methods may be called from any thread.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/writer.h"

namespace logging {

class CaptureWriter final : public LevelWriter {
 public:
  core::Result<size_t> Write(std::string_view bytes) override;
  core::Result<size_t> WriteLevel(Level level, std::string_view bytes) override;

  // Every write so far (one per logged line, each with its newline), in order.
  std::vector<std::string> Lines() const;
  // The levels given to WriteLevel, in order (kNoLevel for plain Write calls).
  std::vector<Level> Levels() const;
  // All writes joined.
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::vector<Level> levels_;       // guarded by mu_
};

}  // namespace logging
