#pragma once
// Reading the service's JSON into C++ values.
//
//   Swap s;
//   if (core::Error err = json::Unmarshal(body, &s)) ...;   // parse + decode
//   core::Result<json::Value> v = json::Parse(body);         // dynamic value
//   core::Error err = json::Decode(*v->Find("result"), &s);  // a parsed value into a record
//
// Rules (those of the standard decoder):
// - object keys match record fields by exact key first, else ignoring ASCII letter case (the first
//   such field in declaration order); unknown keys are ignored; absent keys leave the field as it
//   is; of repeated keys the last wins;
// - null leaves a non-pointer field as it is, resets an optional or pointer, empties a vector or
// map;
// - a value of the wrong kind, or a number that does not fit the field's type (an integer field
//   takes integer text only; a float field takes any number), is an error naming the value, the
//   field and the type: "json: cannot unmarshal string into field Swap.amount of type float64"
//   (typed TypeError). Decoding goes on with the other fields and the first error is returned;
// - a vector is replaced by the array's elements; a map keeps its entries and gets the object's
//   members added; an optional or pointer is allocated when null and then filled;
// - a time takes RFC 3339 text; a RawMessage takes the value's compact text.
//
// Thread safety: a Decoder is used by one thread; the functions are reentrant.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/strings.h"
#include "core/time.h"
#include "internal/json/fields.h"
#include "internal/json/traits.h"
#include "internal/json/value.h"

namespace json {

// Typed payload of a type mismatch (core::Error::As<TypeError>()).
struct TypeError {
  std::string value;  // "string", "number", "number 300", "bool", "array", "object"
  std::string field;  // "Swap.amount"; empty at the top level
  std::string type;   // "float64"
};

// Decoding state: the path of the field being read (for messages) and the first error.
class Decoder {
 public:
  // Records a type mismatch of `v` against a target of type `type_name` (unless an earlier error
  // is recorded). `with_number_text` names the number, for numbers that do not fit ("number 300").
  void Mismatch(const Value& v, std::string_view type_name, bool with_number_text = false);
  // Records `err` unless an earlier error is already recorded.
  void Fail(core::Error err);
  const core::Error& err() const { return err_; }

  // "Swap.amount" for the field being read; empty at the top level.
  std::string FieldPath() const;
  void EnterField(std::string_view record_name, std::string_view key) {
    path_.push_back(Frame{record_name, key});
  }
  void LeaveField() { path_.pop_back(); }

 private:
  struct Frame {
    std::string_view record;
    std::string_view key;
  };
  std::vector<Frame> path_;
  core::Error err_;
};

// Reads `v` into `*out` (rules above); errors go to `d`.
template <class T>
void ReadValue(const Value& v, T* out, Decoder& d);

// Decodes a parsed value into `*out`. REQUIRES: out != nullptr.
template <class T>
core::Error Decode(const Value& v, T* out) {
  Decoder d;
  ReadValue(v, out, d);
  return d.err();
}

// Parses `text` and decodes it into `*out`. A syntax error leaves `*out` untouched.
template <class T>
core::Error Unmarshal(std::string_view text, T* out) {
  if (out == nullptr) return core::New("json: Unmarshal(nil)");
  core::Result<Value> v = Parse(text);
  if (!v) return v.error();
  if constexpr (std::is_same_v<T, Value>) {
    *out = std::move(*v);
    return {};
  } else {
    return Decode(*v, out);
  }
}

// ---- implementation ----

namespace detail {

// Number text conversions (false when the text is not of that form or out of range).
bool ParseIntText(std::string_view text, int64_t* out);
bool ParseUintText(std::string_view text, uint64_t* out);
// Any JSON number; values too small for the type become zero, too large ones fail.
bool ParseFloatText(std::string_view text, double* out, int bits);
// Appends the compact text of `v`: members in document order, no HTML escaping.
void AppendCompact(std::string& out, const Value& v);

template <class T>
constexpr std::string_view RecordName() {
  if constexpr (requires { Fields<T>::kName; }) {
    return Fields<T>::kName;
  } else {
    return "object";
  }
}

template <class T, class C, class M>
bool ReadFieldIf(bool exact, const FieldSpec<C, M>& f, const Value::Member& m, T* out, Decoder& d) {
  if (exact ? m.key != f.key : !core::EqualFold(m.key, f.key)) return false;
  d.EnterField(RecordName<T>(), f.key);
  ReadValue(m.value, &(out->*(f.member)), d);
  d.LeaveField();
  return true;
}

template <class T>
void ReadRecord(const Value::Object& obj, T* out, Decoder& d) {
  for (const Value::Member& m : obj) {
    bool found =
        std::apply([&](const auto&... f) { return (ReadFieldIf(true, f, m, out, d) || ...); },
                   Fields<T>::kList);
    if (!found) {
      std::apply([&](const auto&... f) { return (ReadFieldIf(false, f, m, out, d) || ...); },
                 Fields<T>::kList);
    }
  }
}

template <class T>
void ReadNull(T* out) {
  if constexpr (IsVector<T>::value || IsMap<T>::value) {
    out->clear();
  } else if constexpr (IsOptional<T>::value || IsOwningPtr<T>::value) {
    out->reset();
  } else if constexpr (std::is_same_v<T, Value>) {
    *out = Value();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    out->text = "null";
  }
  // anything else stays as it is
}

template <class T>
void ReadInteger(const Value& v, T* out, Decoder& d) {
  if (!v.IsNumber()) return d.Mismatch(v, TypeName<T>());
  if constexpr (kIsSigned<T>) {
    int64_t x;
    if (!ParseIntText(v.AsNumberText(), &x) || x < std::numeric_limits<T>::min() ||
        x > std::numeric_limits<T>::max()) {
      return d.Mismatch(v, TypeName<T>(), true);
    }
    *out = static_cast<T>(x);
  } else {
    uint64_t x;
    if (!ParseUintText(v.AsNumberText(), &x) || x > std::numeric_limits<T>::max()) {
      return d.Mismatch(v, TypeName<T>(), true);
    }
    *out = static_cast<T>(x);
  }
}

}  // namespace detail

template <class T>
void ReadValue(const Value& v, T* out, Decoder& d) {
  using namespace detail;
  if (v.IsNull()) return ReadNull(out);
  if constexpr (HasCodec<T>) {
    Codec<T>::Read(v, out, d);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.IsBool()) return d.Mismatch(v, "bool");
    *out = v.AsBool();
  } else if constexpr (kIsSigned<T> || kIsUnsigned<T>) {
    ReadInteger(v, out, d);
  } else if constexpr (kIsFloat<T>) {
    if (!v.IsNumber()) return d.Mismatch(v, TypeName<T>());
    double x;
    if (!ParseFloatText(v.AsNumberText(), &x, sizeof(T) == 4 ? 32 : 64)) {
      return d.Mismatch(v, TypeName<T>(), true);
    }
    *out = static_cast<T>(x);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.IsString()) return d.Mismatch(v, "string");
    *out = v.AsString();
  } else if constexpr (std::is_same_v<T, core::Time>) {
    if (!v.IsString()) return d.Mismatch(v, "time");
    core::Result<core::Time> t = core::Time::ParseRFC3339(v.AsString());
    if (!t) {
      std::string where = d.FieldPath();
      return d.Fail(core::Error::Wrapping("json: cannot parse time " + core::Quote(v.AsString()) +
                                              (where.empty() ? "" : " into field " + where) + ": " +
                                              t.error().Message(),
                                          t.error()));
    }
    *out = *t;
  } else if constexpr (std::is_same_v<T, Value>) {
    *out = v;
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    out->text.clear();
    AppendCompact(out->text, v);
  } else if constexpr (IsVector<T>::value) {
    if (!v.IsArray()) return d.Mismatch(v, TypeName<T>());
    out->clear();
    out->reserve(v.AsArray().size());
    for (const Value& e : v.AsArray()) {
      typename T::value_type elem{};
      ReadValue(e, &elem, d);
      out->push_back(std::move(elem));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!v.IsObject()) return d.Mismatch(v, TypeName<T>());
    for (const Value::Member& m : v.AsObject()) {
      typename T::mapped_type elem{};
      ReadValue(m.value, &elem, d);
      out->insert_or_assign(m.key, std::move(elem));
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!*out) out->emplace();
    ReadValue(v, &**out, d);
  } else if constexpr (IsOwningPtr<T>::value) {
    using E = typename T::element_type;
    if (!*out) {
      if constexpr (std::is_same_v<T, std::shared_ptr<E>>) {
        *out = std::make_shared<E>();
      } else {
        *out = T(new E());
      }
    }
    ReadValue(v, out->get(), d);
  } else if constexpr (Record<T>) {
    if (!v.IsObject()) return d.Mismatch(v, TypeName<T>());
    ReadRecord(v.AsObject(), out, d);
  } else {
    static_assert(kAlwaysFalse<T>, "json: type cannot be read (declare json::Fields or Codec)");
  }
}

}  // namespace json
