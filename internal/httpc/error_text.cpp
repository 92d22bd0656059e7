/*
 * Composes the error messages of failed calls, each naming the operation and the quoted URL. Both
 * error builders pass the URL through RedactURL before quoting it, and only BodyTooLarge wraps a
 * sentinel that callers can match.
 */
#include "core/strings.h"
#include "internal/httpc/client.h"
#include "internal/httpc/error_text_internal.h"

namespace httpc::internal {

std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = core::ToLower(method);
  // The range check leaves a method that starts with another character as it is; "POST" is lowered
  // to "post", then 'p' becomes 'P'.
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_begin = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  // The last '@' ends the user information and the first ':' before it starts the password, so
  // "a:b@c@h" has the password "b@c" and becomes "a:xxxxx@h".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "xxxxx";
  out += url.substr(auth_begin + at);
  return out;
}

core::Error TransportError(std::string_view method, std::string_view url, std::string_view cause) {
  std::string msg = OpName(method);
  msg += ' ';
  msg += core::Quote(RedactURL(url));
  msg += ": ";
  msg += cause;
  return core::New(std::move(msg));
}

core::Error BodyTooLarge(std::string_view method, std::string_view url, size_t limit) {
  std::string msg = OpName(method) + " " + core::Quote(RedactURL(url)) +
                    ": httpc: answer body exceeds " + std::to_string(limit) + " bytes";
  return core::Error::Wrapping(std::move(msg), ErrBodyTooLarge);
}

}  // namespace httpc::internal
