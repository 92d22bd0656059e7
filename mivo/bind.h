#pragma once
// Body binding: decode the request body by its content type, then validate.
//
// The content type is lowercased and cut at the first ";" or blank. "application/json" and
// vendor types ending in "+json" are decoded as JSON (internal/json: keys match exactly, else
// ignoring ASCII case; unknown keys ignored); "application/x-www-form-urlencoded" is decoded
// into the record's fields by their JSON keys (form.h). XML ("application/xml", "text/xml"),
// CBOR ("application/cbor"), MessagePack ("application/vnd.msgpack", "application/msgpack",
// "application/x-msgpack") and "multipart/form-data" bodies are not decoded by this layer (no
// route of the service takes them, and each decoder would be one more parser of outside bytes):
// they fail with HTTPError{415, "invalid body: content type \"<type>\" is not supported; send
// application/json or application/x-www-form-urlencoded"}. Any other or a missing content type
// fails with the cause "Unprocessable Entity".
// Failures are HTTPError{400, "invalid body: " + cause}; a body that does not decode has the
// cause "Bad request: " + the decoder's text.
// Bounds: decoding is linear in the body's size. A body with more than the App's
// `MaxBodyFields` (default 10,000) form fields, or JSON values (object members plus array
// elements, counted by a scan before parsing), is refused with
// HTTPError{413, "invalid body: more than N fields in the request body"}. Then `validate` runs; a
// rule failure is HTTPError{400, the rule's text}.
//
// Thread safety: pure functions over the request.
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/json/decode.h"
#include "mivo/errors.h"
#include "mivo/form.h"
#include "mivo/json_count.h"
#include "mivo/request_ctx.h"
#include "mivo/validate.h"

namespace mivo {

enum class BodyFormat { kJSON, kForm, kNotDecoded, kUnsupported };

// The body format for a Content-Type header value.
BodyFormat ClassifyContentType(std::string_view content_type);

namespace detail {
// HTTPError{400, "invalid body: " + text of cause} keeping `cause`.
core::Error InvalidBody(const core::Error& cause);
// The decoder's failure as the cause "Bad request: <text>".
core::Error BadRequest(const core::Error& decode_err);
// HTTPError{400, the rule's text}.
core::Error RuleFailed(const core::Error& rule_err);
// HTTPError{415, ...} for a known body format this layer does not decode.
core::Error NotDecoded(std::string_view content_type);
}  // namespace detail

template <class T>
core::Error Bind(RequestCtx& c, T* target) {
  core::Error err;
  const size_t max_fields = c.MaxBodyFields();
  switch (ClassifyContentType(c.Header("Content-Type"))) {
    case BodyFormat::kJSON:
      if (max_fields != 0 && detail::CountJSONValues(c.Body(), max_fields) > max_fields) {
        return TooManyFields(max_fields);
      }
      err = json::Unmarshal(c.Body(), target);
      break;
    case BodyFormat::kForm:
      err = DecodeForm(c.Body(), target, max_fields);
      if (err && err.As<HTTPError>() != nullptr) return err;  // over the field bound
      break;
    case BodyFormat::kNotDecoded:
      return detail::NotDecoded(c.Header("Content-Type"));
    case BodyFormat::kUnsupported:
      return detail::InvalidBody(NewFrameworkError(422));
  }
  if (err) return detail::InvalidBody(detail::BadRequest(err));
  if (core::Error rule = validate(target)) return detail::RuleFailed(rule);
  return {};
}

}  // namespace mivo
