#pragma once
// One line under construction. Internal to the logger; users include log/logger.h.
//
// An Event leases a buffer from its thread's pool (one buffer per thread, initial capacity 500
// bytes; a buffer that grew beyond 65,536 bytes is dropped rather than kept). A nested event on
// the same thread (a value whose String() logs) gets a buffer of its own.
//
// Thread safety: an Event belongs to the thread that made it; the LoggerCore it reads is
// immutable.
#include <memory>
#include <string>
#include <string_view>

#include "core/time.h"
#include "log/level.h"
#include "log/writer.h"

namespace logging::internal {

// The immutable state shared by copies of a Logger.
struct LoggerCore {
  std::shared_ptr<LevelWriter> writer;  // null: no output
  Level min_level = Level::kTrace;
  std::string context;  // the encoded context fields, starting with "{"
  core::Clock clock;    // empty: core::Now()
};

// The global minimum level: trace events are never written.
inline constexpr Level kGlobalLevel = Level::kDebug;

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Starts the line: "{", the level field unless `level` is kNoLevel, the logger's context.
  // Returns the buffer the call's fields are appended to.
  std::string& Begin(const LoggerCore& core, Level level);
  // Adds "time" and "message" (when non-empty), closes the line and hands it to the output in
  // one WriteLevel call (not for kDisabled). A failed write is reported on standard error.
  void Finish(const LoggerCore& core, Level level, std::string_view msg);

 private:
  std::string* buf_;
  bool pooled_;
  std::string own_;  // used when the thread's buffer is already in use
};

// Prints "logger: could not write event: <text>\n" on standard error in one write.
void ReportFailure(std::string_view text);

}  // namespace logging::internal
