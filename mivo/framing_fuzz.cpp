// Fuzz target: request bytes -> the HTTP parser with the server's limits, then the framing checks
// (FramingAcceptable) on every header it completes. Any bytes are refused or parsed without
// reading outside them, and an accepted header never carries two framings nor, in HTTP/1.1,
// anything but one Host.
#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mivo/framing.h"

namespace {

namespace http = boost::beast::http;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(false);
  // Fed in pieces as a socket delivers them, into a buffer the parser consumes from (as the
  // server's reads do): the header check runs once the header is complete.
  std::string buffer;
  size_t next = 0;
  while (!parser.is_header_done()) {
    if (next == size) return 0;  // the header never ended
    const size_t piece = std::min<size_t>(size - next, 1 + data[next] % 64);
    buffer.append(reinterpret_cast<const char*>(data) + next, piece);
    next += piece;
    boost::beast::error_code ec;
    const size_t n = parser.put(boost::asio::const_buffer(buffer.data(), buffer.size()), ec);
    if (ec && ec != http::error::need_more) return 0;  // refused: answered 400/431
    buffer.erase(0, n);
  }
  if (!parser.is_header_done()) return 0;
  const auto& msg = parser.get();
  if (!mivo::FramingAcceptable(msg)) return 0;
  int hosts = 0;
  bool length = false, coding = false;
  for (const auto& f : msg) {
    hosts += f.name() == http::field::host;
    length = length || f.name() == http::field::content_length;
    coding = coding || f.name() == http::field::transfer_encoding;
  }
  Check(!(length && coding));
  Check(!coding || msg.version() == 11);
  Check(msg.version() != 11 || hosts == 1);
  Check(hosts <= 1);
  return 0;
}
