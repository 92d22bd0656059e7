/*
 * Implements the parts of the logger that are not templates: construction over a writer, printf
 * and plain-writer entry points, and modified copies. The entry points reduce their input to one
 * message and pass it to Log, which does the building and writing.
 */
#include "log/logger.h"

#include <cstdarg>
#include <cstdio>

namespace logging {

Logger internal::MakeLogger(std::shared_ptr<Writer> w, std::string context) {
  auto core = std::make_shared<internal::LoggerCore>();
  if (w != nullptr) {
    core->writer = std::dynamic_pointer_cast<LevelWriter>(w);
    // `w` is moved only after the cast has failed; the cast itself leaves it intact.
    if (core->writer == nullptr) core->writer = std::make_shared<LevelWriterAdapter>(std::move(w));
  }
  core->context = std::move(context);
  return Logger(std::move(core));
}

bool Logger::Enabled(const core::Context& ctx, int scale) const {
  (void)ctx;
  return ShouldLog(LevelFromScale(scale));
}

void Logger::Printf(const char* format, ...) const {
  if (!ShouldLog(Level::kDebug)) return;
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up `args`, so a second pass needs its own copy, ended on each path
  // out.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // `n` excludes the terminating NUL: 255 characters fit in `small`, 256 do not.
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    Log(Level::kDebug, std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  big.resize(static_cast<size_t>(n));
  Log(Level::kDebug, big);
}

core::Result<size_t> Logger::Write(std::string_view bytes) const {
  std::string_view msg = bytes;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  Log(Level::kNoLevel, msg);
  return bytes.size();
}

Logger Logger::WithClock(core::Clock clock) const {
  if (core_ == nullptr) return *this;
  // Other loggers may share the old state, so the change goes into a copy.
  auto copy = std::make_shared<internal::LoggerCore>(*core_);
  copy->clock = std::move(clock);
  return Logger(std::move(copy));
}

Logger Logger::WithLevel(Level min_level) const {
  if (core_ == nullptr) return *this;
  auto copy = std::make_shared<internal::LoggerCore>(*core_);
  copy->min_level = min_level;
  return Logger(std::move(copy));
}

}  // namespace logging
