#pragma once
// HTTP/1.1 answer framing: the status line and header block the server writes, chunk framing
// for streamed bodies, and request-target splitting. Internal to the web layer.
//
// Thread safety: pure functions; the Date text is cached per thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "mivo/message.h"

namespace mivo::wire {

enum class Framing {
  kLength,   // Content-Length: the body follows in full
  kChunked,  // Transfer-Encoding: chunked
  kClose,    // the body ends when the connection closes (HTTP/1.0 streaming)
};

struct HeadOptions {
  Framing framing = Framing::kLength;
  size_t content_length = 0;  // for kLength
  bool keep_alive = true;
  int version = 11;         // the request's version (10 or 11)
  std::string_view server;  // the Server header value; empty for none
};

// True when an answer with this status never carries a body (1xx, 204, 304).
bool StatusHasNoBody(int status);

// Appends "HTTP/1.1 <status> <reason>\r\n", the answer's headers (Content-Length,
// Transfer-Encoding and Connection set by the handler are replaced by the framing's own), Date,
// Server (unless the handler set one) and the blank line.
void AppendHead(std::string& out, const Response& res, const HeadOptions& opts);

// Appends one chunk of a chunked body; empty input appends nothing.
void AppendChunk(std::string& out, std::string_view bytes);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Splits a request target into its path and query. Accepts origin form ("/a?b"), absolute form
// ("http://host/a?b", path "/" when empty) and "*". False for anything else.
bool SplitTarget(std::string_view target, std::string* path, std::string* query);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), cached per second.
std::string_view HttpDate();

}  // namespace mivo::wire
