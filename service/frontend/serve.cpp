/*
 * Answers a request for one file: validators go into the headers, preconditions may end the answer
 * with 412 or 304, and then the Range header leads to the whole file, one part, several parts or
 * 416. What is to be sent is laid out as a list of pieces, which WriteBody turns into bytes,
 * buffered or streamed. Headers must be complete before the status is written, so each branch sets
 * its own first. The only state shared between calls is the counter behind the fallback boundary.
 */
#include "service/frontend/serve.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "core/random.h"
#include "mivo/content_types.h"
#include "service/frontend/content_type.h"
#include "service/frontend/http_date.h"
#include "service/frontend/range.h"

namespace bridge {
namespace {

// Streamed bodies are read and written in pieces of this size.
constexpr size_t kChunk = 256 << 10;

// kNone means the header decides nothing and the next one may be asked; folding it into kFalse
// would answer 412 to requests without If-Match.
enum class Cond { kNone, kTrue, kFalse };

// One part of an answer body: `text`, then `length` bytes of the content from `offset`.
struct Piece {
  std::string text;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The first entity tag of a list ("W/\"x\", \"y\"") and the rest after it; empty when `s` does not
// start with one.
std::string_view ScanETag(std::string_view s, std::string_view* rest) {
  // On blank-only input the search gives npos, which min cuts down to the size, leaving an empty
  // view.
  s.remove_prefix(std::min(s.find_first_not_of(" \t"), s.size()));
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      *rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // Blanks, control bytes and DEL end the scan without a tag; the unsigned cast lets bytes from
    // 0x80 up pass where char is signed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Once both sides are equal, one look at the first byte rules out weak tags: W/"v1" does not match
// even itself.
bool StrongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Whether some tag of the header list matches `etag` ("*" matches any); kNone without a header.
template <class Match>
Cond ListMatches(std::string_view header, std::string_view etag, Match match) {
  if (header.empty()) return Cond::kNone;
  for (;;) {
    header.remove_prefix(std::min(header.find_first_not_of(" \t"), header.size()));
    if (header.empty()) break;
    if (header[0] == ',') {
      header.remove_prefix(1);
      continue;
    }
    // Holds even when the file has no tag.
    if (header[0] == '*') return Cond::kTrue;
    std::string_view rest;
    std::string_view tag = ScanETag(header, &rest);
    // A malformed element ends the list as kFalse, not kNone, so "If-Match: garbage" gives 412.
    if (tag.empty()) break;
    if (match(tag, etag)) return Cond::kTrue;
    header = rest;
  }
  return Cond::kFalse;
}

// kTrue when the file's time is not after the header's date; kNone when either is missing.
Cond NotModifiedSince(std::string_view header, std::optional<int64_t> modtime) {
  if (header.empty() || !modtime) return Cond::kNone;
  std::optional<int64_t> t = ParseHttpDate(header);
  if (!t) return Cond::kNone;
  return *modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

// A value that does not start with a tag is read as a date, which must equal the file's time: one
// second later already fails.
Cond IfRange(std::string_view header, const StaticFileInfo& info) {
  if (header.empty()) return Cond::kNone;
  std::string_view rest;
  std::string_view tag = ScanETag(header, &rest);
  if (!tag.empty()) return StrongMatch(tag, info.etag) ? Cond::kTrue : Cond::kFalse;
  if (!info.modtime_unix) return Cond::kFalse;
  std::optional<int64_t> t = ParseHttpDate(header);
  return t && *t == *info.modtime_unix ? Cond::kTrue : Cond::kFalse;
}

std::string MultipartBoundary() {
  std::array<uint8_t, 16> bytes{};
  if (core::RandomBytes(bytes)) {
    // The random source failed: a process-unique boundary is still very unlikely to occur in a
    // front-end file.
    static std::atomic<uint64_t> counter{0};
    return "orvo-bridge-byteranges-" + std::to_string(counter.fetch_add(1));
  }
  return core::HexEncode(bytes);
}

// The last position is inclusive: start 23, length 3 and size 26 give "bytes 23-25/26". The length
// must be at least 1.
std::string ContentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Usable only before the status is written; drops the headers that described the file, which would
// be wrong on an error text.
void AnswerReadFailure(mivo::ResponseWriter& w) {
  for (std::string_view h : {"Content-Range", "ETag", "Last-Modified", "Accept-Ranges"}) {
    w.Header().Del(h);
  }
  w.Header().Set("Content-Type", mivo::kContentTypeText);
  w.WriteHeader(500);
  (void)w.Write("500 internal server error\n");
}

void WriteBody(mivo::ResponseWriter& w, int status, const ContentSource& content,
               const std::vector<Piece>& pieces, bool head_only) {
  uint64_t total = 0;
  for (const Piece& p : pieces) total += p.text.size() + p.length;
  // All reads finish before the status goes out, so a failure here can still become a 500.
  if (total <= kStreamThreshold) {
    std::string body;
    body.reserve(static_cast<size_t>(total));
    for (const Piece& p : pieces) {
      body += p.text;
      if (p.length == 0) continue;
      if (content.ReadAt(p.offset, static_cast<size_t>(p.length), body)) {
        return AnswerReadFailure(w);
      }
    }
    w.WriteHeader(status);
    (void)w.Write(body);
    return;
  }
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(status);
  if (w.Flush() || head_only) return;
  std::string chunk;
  for (const Piece& p : pieces) {
    if (!p.text.empty() && w.Write(p.text)) return;
    // A file of 1 MiB and one byte goes out as four chunks of 256 KiB and one of 1 byte.
    for (uint64_t off = 0; off < p.length;) {
      auto n = static_cast<size_t>(std::min<uint64_t>(kChunk, p.length - off));
      // ReadAt appends, so without this each write would repeat the earlier chunks.
      chunk.clear();
      // A failed read or write leaves the declared length unmet: the server ends the connection.
      if (content.ReadAt(p.offset + off, n, chunk) || w.Write(chunk)) return;
      off += n;
    }
  }
}

std::string_view ContentTypeOf(const StaticFileInfo& info, const ContentSource& content) {
  std::string_view by_ext = TypeByExtension(info.name);
  if (!by_ext.empty()) return by_ext;
  std::string head;
  auto n = static_cast<size_t>(std::min<uint64_t>(kSniffLength, content.Size()));
  // Not fatal: the type falls back, and the body's own read decides whether the answer fails.
  if (content.ReadAt(0, n, head)) return "application/octet-stream";
  return DetectContentType(head);
}

}  // namespace

void WriteWhole(mivo::ResponseWriter& w, int status, const ContentSource& content, bool head_only) {
  WriteBody(w, status, content, {Piece{{}, 0, content.Size()}}, head_only);
}

void ServeContent(const mivo::Request& req, mivo::ResponseWriter& w, const StaticFileInfo& info,
                  const ContentSource& content) {
  mivo::Headers& h = w.Header();
  if (info.modtime_unix) h.Set("Last-Modified", FormatHttpDate(*info.modtime_unix));
  if (!info.etag.empty()) h.Set("ETag", info.etag);

  Cond match = ListMatches(req.headers.Get("If-Match"), info.etag, StrongMatch);
  // kNone from both headers leaves match as it is and lets the request go on.
  if (match == Cond::kNone) {
    Cond unmodified = NotModifiedSince(req.headers.Get("If-Unmodified-Since"), info.modtime_unix);
    if (unmodified != Cond::kNone) match = unmodified;
  }
  if (match == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  Cond none_match = ListMatches(req.headers.Get("If-None-Match"), info.etag, WeakMatch);
  bool not_modified = none_match == Cond::kTrue;
  // A tag list that is present but does not match also rules out the date check.
  if (none_match == Cond::kNone) {
    not_modified =
        NotModifiedSince(req.headers.Get("If-Modified-Since"), info.modtime_unix) == Cond::kTrue;
  }
  if (not_modified) {
    if (!info.etag.empty()) h.Del("Last-Modified");
    w.WriteHeader(304);
    return;
  }

  std::string_view range = req.headers.Get("Range");
  // With the range emptied, ParseRange yields the whole file.
  if (!range.empty() && IfRange(req.headers.Get("If-Range"), info) == Cond::kFalse) range = {};

  const uint64_t size = content.Size();
  const std::string_view ctype = ContentTypeOf(info, content);
  const bool head_only = req.method == "HEAD";
  h.Set("Accept-Ranges", "bytes");
  RangeRequest rr = ParseRange(range, size);
  switch (rr.kind) {
    case RangeRequest::Kind::kWhole:
      h.Set("Content-Type", ctype);
      WriteBody(w, 200, content, {Piece{{}, 0, size}}, head_only);
      return;
    case RangeRequest::Kind::kUnsatisfiable:
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      h.Set("Content-Type", mivo::kContentTypeText);
      w.WriteHeader(416);
      (void)w.Write("invalid range: failed to overlap\n");
      return;
    case RangeRequest::Kind::kRanges:
      break;
  }
  std::vector<Piece> pieces;
  if (rr.ranges.size() == 1) {
    h.Set("Content-Type", ctype);
    h.Set("Content-Range", ContentRange(rr.ranges[0], size));
    pieces.push_back(Piece{{}, rr.ranges[0].start, rr.ranges[0].length});
  } else {
    const std::string boundary = MultipartBoundary();
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < rr.ranges.size(); ++i) {
      // The line break before a later delimiter ends the previous part's content; the first has
      // nothing before it.
      std::string text = i == 0 ? "--" : "\r\n--";
      text += boundary;
      text += "\r\nContent-Range: " + ContentRange(rr.ranges[i], size);
      text += "\r\nContent-Type: ";
      text += ctype;
      text += "\r\n\r\n";
      pieces.push_back(Piece{std::move(text), rr.ranges[i].start, rr.ranges[i].length});
    }
    pieces.push_back(Piece{"\r\n--" + boundary + "--\r\n", 0, 0});
  }
  WriteBody(w, 206, content, pieces, head_only);
}

}  // namespace bridge
