/*
 * Decides from the parsed header fields whether a request's framing and host are unambiguous. One
 * pass over the fields collects tallies, which are then tested against the HTTP version.
 */
#include "mivo/framing.h"

#include <string_view>

#include "core/strings.h"

namespace mivo {
namespace {

namespace http = boost::beast::http;

std::string_view SV(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

}  // namespace

bool FramingAcceptable(const http::request<http::string_body>& msg) {
  int codings = 0;
  bool chunked_only = true;
  bool has_coding_field = false;
  bool has_length = false;
  int hosts = 0;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) ++hosts;
    if (f.name() == http::field::content_length) has_length = true;
    if (f.name() != http::field::transfer_encoding) continue;
    has_coding_field = true;
    std::string_view v = SV(f.value());
    size_t start = 0;
    // With <=, an empty value or a trailing comma gets one more round with an empty token, which
    // is not counted: "chunked," gives one coding, ",," none. The count runs across repeated
    // fields, so two "chunked" fields give 2 and are refused.
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string_view token = core::TrimSpace(v.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!token.empty()) {
        ++codings;
        if (!core::EqualFold(token, "chunked")) chunked_only = false;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // A Transfer-Encoding field (even an empty one, or one of commas only) must name exactly one
  // coding, "chunked", in HTTP/1.1, without a Content-Length.
  if (has_coding_field) {
    if (codings != 1 || !chunked_only || msg.version() != 11 || has_length) return false;
  }
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (msg.version() == 11 && hosts != 1) return false;
  return hosts <= 1;
}

}  // namespace mivo
