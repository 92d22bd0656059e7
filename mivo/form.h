#pragma once
// Decoding of "application/x-www-form-urlencoded" bodies into records declared for JSON
// (internal/json/fields.h). Keys match the fields' JSON keys exactly, else ignoring ASCII case;
// unknown keys are ignored; text, integer, float, bool, time and raw-JSON fields (and optionals
// and vectors of those) are filled; fields of other types are left alone. A key given more than
// once fills a vector field with every value and any other field with the first.
//
// A raw-JSON field (json::RawMessage) takes the value's compact JSON text when the value is
// JSON ("7" → 7, "null", "[1, 2]" → [1,2], "\"x\"" → "x" as a JSON text), else the value as a JSON
// string ("abc" → "abc", "" → "", "007" → "007"). So a JSON-RPC id sent as id=7 is the number 7
// and one sent as id=req-1 the text "req-1"; a value that must stay text although it reads as
// JSON is sent quoted. The value is never a decoding error.
//
// Cost: linear in the body's size (pairs are grouped through a hash index). `DecodeForm` with a
// non-zero `max_fields` refuses a body of more pairs with TooManyFields.
//
// Thread safety: pure functions.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/strings.h"
#include "core/time.h"
#include "internal/json/decode.h"
#include "internal/json/fields.h"
#include "internal/json/traits.h"
#include "internal/json/value.h"

namespace mivo {

// The body's (key, value) pairs, percent-decoded, in order.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body);
// The same, failing with TooManyFields once more than `max_fields` pairs are found (0: no bound).
core::Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body,
                                                                         size_t max_fields);

// HTTPError{413, "invalid body: more than N fields in the request body"}: a body with more form
// fields or JSON values than the request's bound.
core::Error TooManyFields(size_t max_fields);

namespace detail {

// Strict conversions of form text; false when the text is not of the type's form.
bool ParseFormBool(std::string_view text, bool* out);
template <class N>
bool ParseFormNumber(std::string_view text, N* out) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

core::Error FormValueError(std::string_view value, std::string_view record, std::string_view key,
                           std::string_view type);

// Sets a raw-JSON field from a form value (see above).
void SetFormRaw(std::string_view text, json::RawMessage* out);

template <class M>
constexpr bool kFormScalar =
    std::is_same_v<M, std::string> || std::is_same_v<M, bool> || std::is_arithmetic_v<M> ||
    std::is_same_v<M, core::Time> || std::is_same_v<M, json::RawMessage>;

template <class M>
bool SetFormScalar(std::string_view text, M* out) {
  if constexpr (std::is_same_v<M, std::string>) {
    out->assign(text);
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    return ParseFormBool(text, out);
  } else if constexpr (std::is_same_v<M, core::Time>) {
    core::Result<core::Time> t = core::Time::ParseRFC3339(text);
    if (t) *out = *t;
    return t.has_value();
  } else if constexpr (std::is_same_v<M, json::RawMessage>) {
    SetFormRaw(text, out);
    return true;
  } else {
    return ParseFormNumber(text, out);
  }
}

// Fills one field from the values of its key. False on a value of the wrong form.
template <class M>
bool SetFormField(const std::vector<std::string_view>& values, M* out) {
  if constexpr (kFormScalar<M>) {
    return SetFormScalar(values.front(), out);
  } else if constexpr (json::detail::IsOptional<M>::value && kFormScalar<typename M::value_type>) {
    typename M::value_type v{};
    if (!SetFormScalar(values.front(), &v)) return false;
    *out = std::move(v);
    return true;
  } else if constexpr (json::detail::IsVector<M>::value && kFormScalar<typename M::value_type>) {
    out->clear();
    for (std::string_view text : values) {
      typename M::value_type v{};
      if (!SetFormScalar(text, &v)) return false;
      out->push_back(std::move(v));
    }
    return true;
  } else {
    return true;  // not a form-fillable field: left alone
  }
}

template <class T, class C, class M>
bool FormFieldIf(bool exact, const json::FieldSpec<C, M>& f, std::string_view key,
                 const std::vector<std::string_view>& values, T* out, core::Error* err) {
  if (exact ? key != f.key : !core::EqualFold(key, f.key)) return false;
  if (!SetFormField(values, &(out->*(f.member))) && !*err) {
    *err =
        FormValueError(values.front(), json::detail::RecordName<T>(), f.key, json::TypeName<M>());
  }
  return true;
}

// The pairs grouped by key (first appearance order).
std::vector<std::pair<std::string_view, std::vector<std::string_view>>> GroupForm(
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace detail

// Decodes a form body into `*out` (a json record, or a json::Value that becomes an object of
// text members). Errors name the value, the field and its type.
template <class T>
core::Error DecodeForm(std::string_view body, T* out, size_t max_fields = 0) {
  if (out == nullptr) return core::New("form: decode into nil");
  auto parsed = ParseForm(body, max_fields);
  if (!parsed) return parsed.error();
  const auto& pairs = *parsed;
  auto groups = detail::GroupForm(pairs);
  if constexpr (std::is_same_v<T, json::Value>) {
    // The groups' keys are distinct already: members are appended, not looked up.
    json::Value::Object obj;
    obj.reserve(groups.size());
    for (const auto& [key, values] : groups) {
      obj.push_back(json::Value::Member{std::string(key), json::Value(values.front())});
    }
    *out = json::Value(std::move(obj));
    return {};
  } else if constexpr (json::Record<T>) {
    core::Error err;
    for (const auto& [key, values] : groups) {
      bool found = std::apply(
          [&](const auto&... f) {
            return (detail::FormFieldIf(true, f, key, values, out, &err) || ...);
          },
          json::Fields<T>::kList);
      if (!found) {
        std::apply(
            [&](const auto&... f) {
              return (detail::FormFieldIf(false, f, key, values, out, &err) || ...);
            },
            json::Fields<T>::kList);
      }
    }
    return err;
  } else {
    return core::New("form: cannot decode into " + json::TypeName<T>());
  }
}

}  // namespace mivo
