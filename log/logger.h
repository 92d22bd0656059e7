#pragma once
// The structured logger: one JSON object per line.
//
//   auto log = logging::New("service", "orvo-bridge");
//   log.Info("deposit confirmed", "swap_id", id, "network", net, "elapsed", d, "err", err);
//   -> {"level":"info","service":"orvo-bridge","swap_id":"…","network":"BASE_SEPOLIA",
//       "elapsed":1500,"err":null,"time":"2026-01-02T03:04:05Z","message":"deposit confirmed"}
//
// A line is: "{", "level" (absent for kNoLevel), the logger's context fields, the call's fields,
// "time" (RFC 3339, whole seconds, local zone), "message" (absent when empty), "}\n"; written to
// the output in one call. Keys keep their order and are never de-duplicated. Values are encoded
// by their C++ type (log/value.h); argument pairs follow log/pairs.h.
//
// Invariants: a Logger is immutable; copies share one state through a shared_ptr. A
// default-constructed Logger is the noop logger: it writes nothing, IsZero() is true.
// The level check comes before any encoding: a dropped event costs one comparison.
// Lines below the global minimum (debug) are never written: trace is dropped.
//
// Thread safety: every method may be called from any number of threads at once; each line is
// built in a private buffer and handed to the output whole, so lines never interleave.
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "log/event.h"
#include "log/level.h"
#include "log/pairs.h"
#include "log/value.h"
#include "log/writer.h"

namespace logging {

class Logger;

namespace internal {
// Builds a logger over `w` (a LevelWriter is used as it is, any other Writer through a
// LevelWriterAdapter; null gives a logger without output) with an encoded context.
Logger MakeLogger(std::shared_ptr<Writer> w, std::string context);
}  // namespace internal

class Logger {
 public:
  // The noop logger.
  Logger() = default;

  template <class... Args>
  void Debug(std::string_view msg, const Args&... pairs) const {
    Log(Level::kDebug, msg, pairs...);
  }
  template <class... Args>
  void Info(std::string_view msg, const Args&... pairs) const {
    Log(Level::kInfo, msg, pairs...);
  }
  template <class... Args>
  void Warn(std::string_view msg, const Args&... pairs) const {
    Log(Level::kWarn, msg, pairs...);
  }
  template <class... Args>
  void Error(std::string_view msg, const Args&... pairs) const {
    Log(Level::kError, msg, pairs...);
  }
  // One line at `level` (kNoLevel: without a level field; kDisabled: built, never written).
  template <class... Args>
  void Log(Level level, std::string_view msg, const Args&... pairs) const;

  // Whether a line at `scale` (the conventional structured-logging scale, see LevelFromScale)
  // would be written. The context is not consulted.
  bool Enabled(const core::Context& ctx, int scale) const;

  // Formats the message printf-style and logs it at debug, without pairs.
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Logs `bytes`, less one trailing newline, as the message of a line without a level. Always
  // reports the full input length (lets the logger serve as a plain writer).
  core::Result<size_t> Write(std::string_view bytes) const;

  // True for the noop logger and for a logger without an output.
  bool IsZero() const { return core_ == nullptr || core_->writer == nullptr; }

  // A copy whose "time" comes from `clock`, shown in the zone offset of the Time it returns
  // (tests compare whole lines). An empty clock restores the local time.
  Logger WithClock(core::Clock clock) const;
  // A copy with another minimum level (New gives trace; the global minimum debug still holds).
  Logger WithLevel(Level min_level) const;

 private:
  friend Logger internal::MakeLogger(std::shared_ptr<Writer> w, std::string context);
  explicit Logger(std::shared_ptr<const internal::LoggerCore> core) : core_(std::move(core)) {}

  bool ShouldLog(Level level) const {
    return core_ != nullptr && core_->writer != nullptr && AtLeast(level, core_->min_level) &&
           AtLeast(level, internal::kGlobalLevel);
  }

  std::shared_ptr<const internal::LoggerCore> core_;
};

// A logger writing to `w` whose context holds `pairs` (encoded once, by the context pair rules).
template <class... Args>
Logger NewWithWriter(std::shared_ptr<Writer> w, const Args&... pairs) {
  std::string context(1, '{');
  internal::AppendContextPairs(context, pairs...);
  return internal::MakeLogger(std::move(w), std::move(context));
}

// The process logger: standard error, minimum level trace, the timestamp in local time.
template <class... Args>
Logger New(const Args&... pairs) {
  return NewWithWriter(Stderr(), pairs...);
}

// The logger that does nothing.
inline Logger Noop() { return Logger(); }

template <class... Args>
void Logger::Log(Level level, std::string_view msg, const Args&... pairs) const {
  if (!ShouldLog(level)) return;
  try {
    internal::Event ev;
    std::string& buf = ev.Begin(*core_, level);
    internal::AppendCallPairs(buf, pairs...);
    ev.Finish(*core_, level, msg);
  } catch (const std::exception& e) {
    // A value's String() or the allocator failed: logging never fails the caller.
    internal::ReportFailure(e.what());
  }
}

}  // namespace logging
