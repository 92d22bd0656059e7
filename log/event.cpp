/*
 * Builds a log line in a buffer its thread reuses and hands the result to the logger's writer. The
 * constructor takes the pool's buffer or falls back to the event's own, Begin opens the object,
 * the caller appends fields to the returned string, Finish adds the tail and writes, and the
 * destructor gives the pool back. The pool also caches the zone offset and the formatted time of
 * the last second seen.
 */
#include "log/event.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "log/escape.h"

namespace logging::internal {
namespace {

constexpr size_t kInitialCapacity = 500;
constexpr size_t kMaxPooledCapacity = 65536;

struct Pool {
  Pool() {
    buf.reserve(kInitialCapacity);
    stamp.reserve(32);
  }
  ~Pool();
  std::string buf;
  bool busy = false;
  // The local zone offset of second `offset_sec` (zone changes happen on whole seconds).
  int64_t offset_sec = INT64_MIN;
  int32_t offset = 0;
  // The last "time" text of this thread: consecutive lines within one second reuse it.
  int64_t stamp_sec = 0;
  int32_t stamp_offset = 0;
  std::string stamp;
};

thread_local Pool tls_pool;
// Set once the thread's pool is destroyed (logging from later thread-exit code still works).
thread_local bool tls_pool_gone = false;

Pool::~Pool() { tls_pool_gone = true; }

// core::Now(), with the zone lookup done once per second and thread.
core::Time NowLocal(bool pooled) {
  if (!pooled) return core::Now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  core::Time t = core::Time::FromUnixNano(ns);
  // The starting key INT64_MIN matches no real second, so a new thread's first call looks the
  // offset up.
  if (tls_pool.offset_sec != t.UnixSeconds()) {
    tls_pool.offset = core::LocalOffset(t.UnixSeconds());
    tls_pool.offset_sec = t.UnixSeconds();
  }
  return t.In(tls_pool.offset);
}

void AppendTime(std::string& out, const core::Time& t, bool pooled) {
  if (!pooled) {
    t.AppendRFC3339(out);
    return;
  }
  // The empty check covers a new pool, whose zero second and offset would match a clock at Unix
  // second 0 in UTC. The offset is part of the key because clocks of two loggers may give the same
  // second in different zones.
  if (tls_pool.stamp.empty() || tls_pool.stamp_sec != t.UnixSeconds() ||
      tls_pool.stamp_offset != t.OffsetSeconds()) {
    tls_pool.stamp.clear();
    t.AppendRFC3339(tls_pool.stamp);
    tls_pool.stamp_sec = t.UnixSeconds();
    tls_pool.stamp_offset = t.OffsetSeconds();
  }
  out.append(tls_pool.stamp);
}

}  // namespace

Event::Event() : buf_(&own_), pooled_(false) {
  // The gone flag is tested first, so a destroyed pool is not read.
  if (!tls_pool_gone && !tls_pool.busy) {
    tls_pool.busy = true;
    buf_ = &tls_pool.buf;
    pooled_ = true;
  } else {
    own_.reserve(kInitialCapacity);
  }
}

Event::~Event() {
  if (!pooled_) return;
  if (tls_pool.buf.capacity() > kMaxPooledCapacity) {
    // clear() would keep the capacity; after the swap, `fresh` frees the large storage at the end
    // of this block.
    std::string fresh;
    fresh.reserve(kInitialCapacity);
    tls_pool.buf.swap(fresh);
  }
  tls_pool.busy = false;
}

std::string& Event::Begin(const LoggerCore& core, Level level) {
  std::string& b = *buf_;
  b.clear();
  b += '{';
  if (level != Level::kNoLevel) {
    b += "\"level\":\"";
    AppendLevelName(b, level);
    b += '"';
  }
  if (core.context.size() > 1) {
    // Without a level the buffer is still "{" (size 1) and the context needs no comma. The append
    // starts at 1 to skip the context's own "{".
    if (b.size() > 1) b += ',';
    b.append(core.context, 1);
  }
  return b;
}

void Event::Finish(const LoggerCore& core, Level level, std::string_view msg) {
  std::string& b = *buf_;
  AppendKey(b, "time");
  b += '"';
  AppendTime(b, core.clock ? core.clock() : NowLocal(pooled_), pooled_);
  b += '"';
  if (!msg.empty()) {
    AppendKey(b, "message");
    AppendQuoted(b, msg);
  }
  if (level == Level::kDisabled) return;
  b += "}\n";
  auto written = core.writer->WriteLevel(level, b);
  if (!written) ReportFailure(written.error().Message());
}

void ReportFailure(std::string_view text) {
  std::string line = "logger: could not write event: ";
  line.append(text);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace logging::internal
