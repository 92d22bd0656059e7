/*
 * Sorts a Content-Type value into a body format and builds the errors that Bind returns. Bind
 * switches on the format before it touches the body. When decoding fails, it passes the decoder's
 * error through BadRequest and then InvalidBody, so the text gains both prefixes and the outer
 * status is 400.
 */
#include "mivo/bind.h"

#include "core/strings.h"

namespace mivo {

BodyFormat ClassifyContentType(std::string_view content_type) {
  // With no separator, find_first_of gives npos and substr keeps the whole value; "Text/XML;
  // charset=utf-8" becomes "text/xml".
  std::string type = core::ToLower(content_type.substr(0, content_type.find_first_of("; ")));
  if (type == "application/json" || type.ends_with("+json")) return BodyFormat::kJSON;
  if (type == "application/x-www-form-urlencoded") return BodyFormat::kForm;
  if (type == "application/xml" || type == "text/xml" || type == "application/cbor" ||
      type == "multipart/form-data" || type == "application/vnd.msgpack" ||
      type == "application/msgpack" || type == "application/x-msgpack") {
    return BodyFormat::kNotDecoded;
  }
  return BodyFormat::kUnsupported;
}

namespace detail {

core::Error InvalidBody(const core::Error& cause) {
  std::string msg = "invalid body: " + cause.Message();
  return core::Error::Typed(HTTPError{400, {}, msg}, msg, cause);
}

core::Error BadRequest(const core::Error& decode_err) {
  std::string msg = "Bad request: " + decode_err.Message();
  return core::Error::Typed(FrameworkError{400, msg}, msg, decode_err);
}

core::Error NotDecoded(std::string_view content_type) {
  std::string type = core::ToLower(content_type.substr(0, content_type.find_first_of("; ")));
  std::string msg = "invalid body: content type " + core::Quote(type) +
                    " is not supported; send application/json or "
                    "application/x-www-form-urlencoded";
  return core::Error::Typed(HTTPError{415, {}, msg}, msg);
}

core::Error RuleFailed(const core::Error& rule_err) {
  // The rule's text stays without the "invalid body: " prefix that InvalidBody and NotDecoded add.
  return core::Error::Typed(HTTPError{400, {}, rule_err.Message()}, rule_err.Message(), rule_err);
}

}  // namespace detail
}  // namespace mivo
