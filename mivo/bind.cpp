#include "mivo/bind.h"

#include "core/strings.h"

namespace mivo {

BodyFormat ClassifyContentType(std::string_view content_type) {
  std::string type = core::ToLower(content_type.substr(0, content_type.find_first_of("; ")));
  if (type == "application/json" || type.ends_with("+json")) return BodyFormat::kJSON;
  if (type == "application/x-www-form-urlencoded") return BodyFormat::kForm;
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

core::Error RuleFailed(const core::Error& rule_err) {
  return core::Error::Typed(HTTPError{400, {}, rule_err.Message()}, rule_err.Message(), rule_err);
}

}  // namespace detail
}  // namespace mivo
