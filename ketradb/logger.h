#pragma once
// The engine's logger: a small interface of its own (the engine never uses the service's logger),
// with printf-style front ends and one default implementation.
//
// Levels, lowest first: DEBUG (0), INFO (1), WARNING (2), ERROR (3). An implementation provides
// `Log` (one finished message at a level) and may report a level as disabled, in which case the
// front ends do not even format the message.
//
// The default logger writes one line per message to standard error:
//   "ketradb " + local date and time "2006/01/02 15:04:05" + " " + level prefix + message + "\n"
// where the level prefix is "DEBUG: ", "INFO: ", "WARNING: " or "ERROR: ". It prints messages of
// its own level or above; the engine's default is INFO. A message that already ends in a line
// feed gets no second one.
//
// Thread safety: every Logger may be called from any thread at once. The default logger emits
// each line with one write call, so lines from different threads do not interleave.
#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/time.h"

namespace ketradb {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

class Logger {
 public:
  virtual ~Logger() = default;

  // One finished message (no trailing line feed needed).
  virtual void Log(LogLevel level, std::string_view message) = 0;
  // False when messages of `level` are dropped anyway; the front ends then skip formatting.
  virtual bool Enabled(LogLevel /*level*/) const { return true; }

  void Errorf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warningf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Infof(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The va_list form behind the four above.
  void Logv(LogLevel level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
};

// The default logger's line writer (standard error unless a test injects another).
using LogSink = std::function<void(std::string_view line)>;

class DefaultLogger final : public Logger {
 public:
  // `sink` null = standard error; `clock` null = core::Now (local time).
  explicit DefaultLogger(LogLevel level, LogSink sink = nullptr, core::Clock clock = nullptr);

  void Log(LogLevel level, std::string_view message) override;
  bool Enabled(LogLevel level) const override { return level >= level_; }

 private:
  const LogLevel level_;
  const LogSink sink_;
  const core::Clock clock_;
};

// The engine's default logger: standard error, level INFO.
std::shared_ptr<Logger> NewDefaultLogger(LogLevel level = LogLevel::kInfo);

}  // namespace ketradb
