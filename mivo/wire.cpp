/*
 * Builds the text parts of HTTP answers and takes request targets apart. AppendHead writes the
 * status line, the handler's headers and then the framing and connection headers, which depend on
 * the status, the chosen framing and the request's version. AppendChunk frames pieces of a
 * streamed body that follows such a head. Both append to the caller's buffer, so earlier bytes in
 * it are kept.
 */
#include "mivo/wire.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/strings.h"

namespace mivo::wire {
namespace {

void AppendUint(std::string& out, size_t v) {
  // A 64-bit value has at most 20 decimal digits, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool IsFramingHeader(std::string_view name) {
  return core::EqualFold(name, "Content-Length") || core::EqualFold(name, "Transfer-Encoding") ||
         core::EqualFold(name, "Connection");
}

}  // namespace

bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void AppendHead(std::string& out, const Response& res, const HeadOptions& opts) {
  out += "HTTP/1.1 ";
  AppendUint(out, static_cast<size_t>(res.status));
  out += ' ';
  std::string_view reason = StatusText(res.status);
  out += reason.empty() ? std::string_view("status code") : reason;
  out += "\r\n";
  bool has_date = false;
  bool has_server = false;
  for (const auto& [name, value] : res.headers.Entries()) {
    // A handler's own copy could contradict the framing written below and leave the client
    // misjudging where the body ends.
    if (IsFramingHeader(name)) continue;
    if (core::EqualFold(name, "Date")) has_date = true;
    if (core::EqualFold(name, "Server")) has_server = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (!has_server && !opts.server.empty()) {
    out += "Server: ";
    out += opts.server;
    out += "\r\n";
  }
  // For a bodyless status the framing option is ignored, so a 204 carries neither a length nor a
  // chunked header.
  if (!StatusHasNoBody(res.status)) {
    switch (opts.framing) {
      case Framing::kLength:
        out += "Content-Length: ";
        AppendUint(out, opts.content_length);
        out += "\r\n";
        break;
      case Framing::kChunked:
        out += "Transfer-Encoding: chunked\r\n";
        break;
      case Framing::kClose:
        break;
    }
  }
  // HTTP/1.1 connections persist by default, so only closing needs saying; HTTP/1.0 ones close by
  // default, so keeping them open must be stated.
  if (!opts.keep_alive) {
    out += "Connection: close\r\n";
  } else if (opts.version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

void AppendChunk(std::string& out, std::string_view bytes) {
  // A chunk of size zero marks the end of the body, so writing one for empty input would cut the
  // stream short.
  if (bytes.empty()) return;
  char buf[20];
  // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
  auto r = std::to_chars(buf, buf + sizeof buf, bytes.size(), 16);
  out.append(buf, r.ptr);
  out += "\r\n";
  out += bytes;
  out += "\r\n";
}

bool SplitTarget(std::string_view target, std::string* path, std::string* query) {
  query->clear();
  if (target == "*") {
    *path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, scheme_end);
    if (!core::EqualFold(scheme, "http") && !core::EqualFold(scheme, "https")) return false;
    target.remove_prefix(scheme_end + 3);
    target.remove_prefix(std::min(target.find_first_of("/?"), target.size()));  // the authority
  }
  size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  if (p.empty()) {
    *path = "/";
  } else {
    path->assign(p);
  }
  if (q != std::string_view::npos) query->assign(target.substr(q + 1));
  return true;
}

// The view points into this thread's buffer, which a later call on the same thread may overwrite,
// so copy it to keep it.
std::string_view HttpDate() {
  thread_local time_t cached_second = 0;
  thread_local char text[40];
  thread_local size_t len = 0;
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The zero length forces formatting on a thread's first call and retries after a failed one.
  if (now != cached_second || len == 0) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t;
    gmtime_r(&now, &t);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
                          t.tm_hour, t.tm_min, t.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    cached_second = now;
  }
  return std::string_view(text, len);
}

}  // namespace mivo::wire
