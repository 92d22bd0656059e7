#include "mivo/bind.h"

#include <vector>

#include "core/strings.h"

namespace mivo {

BodyFormat ClassifyContentType(std::string_view content_type) {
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

size_t CountJSONValues(std::string_view text, size_t stop_after) {
  // Every value but the top one is a member (after a ':') or an array element (the first after
  // '[', the others after ','). One pass, a stack of open containers; strings are skipped.
  size_t count = 1;
  std::vector<char> open;  // '{' or '['
  bool array_start = false;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && count <= stop_after; ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (array_start) {
      array_start = false;
      if (ch != ']') ++count;
    }
    switch (ch) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        open.push_back(ch);
        array_start = ch == '[';
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        break;
      case ':':
        ++count;
        break;
      case ',':
        if (!open.empty() && open.back() == '[') ++count;
        break;
      default:
        break;
    }
  }
  return count;
}

core::Error NotDecoded(std::string_view content_type) {
  std::string type = core::ToLower(content_type.substr(0, content_type.find_first_of("; ")));
  std::string msg = "invalid body: content type " + core::Quote(type) +
                    " is not supported; send application/json or "
                    "application/x-www-form-urlencoded";
  return core::Error::Typed(HTTPError{415, {}, msg}, msg);
}

core::Error RuleFailed(const core::Error& rule_err) {
  return core::Error::Typed(HTTPError{400, {}, rule_err.Message()}, rule_err.Message(), rule_err);
}

}  // namespace detail
}  // namespace mivo
