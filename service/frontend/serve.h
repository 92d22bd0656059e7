#pragma once
// The static-file responder of the web front: content type, conditional requests, byte ranges
// and the body, for one file.
//
// Answers:
// - Content-Type by the name's extension, else sniffed from the first 512 bytes; ETag and
//   Last-Modified when the file has them; Accept-Ranges: bytes.
// - Preconditions in the standard order: If-Match (strong comparison), else If-Unmodified-Since,
//   failing → 412; If-None-Match (weak comparison), else If-Modified-Since, matching → 304 (no
//   body, no Content-Type; Last-Modified dropped when an ETag is sent). Dates compare in whole
//   seconds; a date header is ignored when the file has no modification time or the date does not
//   parse. Every method is treated as GET.
// - Range (see range.h), honoured only when If-Range (an entity tag compared strongly,
//   or the exact modification time) is absent or holds: one range → 206 with Content-Range; several
//   → 206 multipart/byteranges; none overlapping → 416 with "Content-Range: bytes */<size>".
// - Bodies up to kStreamThreshold bytes are sent whole with Content-Length; larger ones are
//   streamed from the content with their Content-Length declared up front. A read failure of a
//   buffered body answers 500; one in the middle of a stream ends the connection early, so the
//   client sees a truncated answer, never a complete-looking wrong one.
//
// Thread safety: reentrant; the content is only read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "mivo/adaptor.h"
#include "mivo/message.h"
#include "service/frontend/content.h"

namespace bridge {

// Bodies larger than this are streamed in pieces instead of being assembled in memory.
inline constexpr size_t kStreamThreshold = 1 << 20;

struct StaticFileInfo {
  std::string_view name;                // the file's name (its extension picks the content type)
  std::optional<int64_t> modtime_unix;  // the Last-Modified time; nullopt for none
  std::string_view etag;                // a quoted entity tag; empty for none
};

// Answers `req` with the file `content` as described above.
void ServeContent(const mivo::Request& req, mivo::ResponseWriter& w, const StaticFileInfo& info,
                  const ContentSource& content);

// Answers `status` with the whole of `content` as the body (headers already set by the caller),
// buffered or streamed as ServeContent does. `head_only`: a HEAD request, whose body the server
// drops anyway, so a streamed body is not read.
void WriteWhole(mivo::ResponseWriter& w, int status, const ContentSource& content, bool head_only);

}  // namespace bridge
