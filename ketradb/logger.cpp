/*
 * Turns printf-style calls into finished log lines and hands them to a sink. A front end such as
 * Infof collects its arguments for Logv, which formats them and calls the virtual Log;
 * DefaultLogger::Log then joins prefix, time, level and message into one string. Enabled is asked
 * at each of these stages, so Logv and DefaultLogger::Log also filter when called directly.
 */
#include "ketradb/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "ketradb/base/errors.h"

namespace ketradb {
namespace {

constexpr std::string_view kLinePrefix = "ketradb ";

std::string_view LevelPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG: ";
    case LogLevel::kInfo:
      return "INFO: ";
    case LogLevel::kWarning:
      return "WARNING: ";
    case LogLevel::kError:
      return "ERROR: ";
  }
  return "";
}

// "2006/01/02 15:04:05 " from the instant's own zone.
void AppendDateTime(std::string& out, const core::Time& t) {
  // RFC 3339 with whole seconds: YYYY-MM-DDTHH:MM:SS followed by the zone.
  const std::string rfc = t.FormatRFC3339();
  // The fixed offsets below need 19 characters; a shorter string leaves the date and time out of
  // the line. From "2026-01-02T04:04:05+01:00" the code takes "2026/01/02 04:04:05 " and drops the
  // zone.
  if (rfc.size() < 19) return;
  for (size_t i = 0; i < 10; ++i) out.push_back(rfc[i] == '-' ? '/' : rfc[i]);
  out.push_back(' ');
  out.append(rfc, 11, 8);
  out.push_back(' ');
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report a failing standard error
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Logger::Logv(LogLevel level, const char* format, va_list args) {
  if (!Enabled(level)) return;
  Log(level, VSprintf(format, args));
}

#define KETRADB_LOGGER_FRONT(name, level)      \
  void Logger::name(const char* format, ...) { \
    if (!Enabled(level)) return;               \
    va_list args;                              \
    va_start(args, format);                    \
    Logv(level, format, args);                 \
    va_end(args);                              \
  }
KETRADB_LOGGER_FRONT(Errorf, LogLevel::kError)
KETRADB_LOGGER_FRONT(Warningf, LogLevel::kWarning)
KETRADB_LOGGER_FRONT(Infof, LogLevel::kInfo)
KETRADB_LOGGER_FRONT(Debugf, LogLevel::kDebug)
#undef KETRADB_LOGGER_FRONT

DefaultLogger::DefaultLogger(LogLevel level, LogSink sink, core::Clock clock)
    : level_(level),
      sink_(sink ? std::move(sink) : LogSink(WriteStderr)),
      clock_(clock ? std::move(clock) : core::Clock(core::Now)) {}

void DefaultLogger::Log(LogLevel level, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line;
  // 20 bytes for the date, time and trailing space, 9 for "WARNING: ", the longest level prefix,
  // and 1 for the line feed.
  line.reserve(kLinePrefix.size() + 20 + 9 + message.size() + 1);
  line.append(kLinePrefix);
  AppendDateTime(line, clock_());
  line.append(LevelPrefix(level));
  line.append(message);
  // kLinePrefix keeps the line non-empty, so back() is defined even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  sink_(line);
}

std::shared_ptr<Logger> NewDefaultLogger(LogLevel level) {
  return std::make_shared<DefaultLogger>(level);
}

}  // namespace ketradb
