#pragma once
// Encoding of logged values: the value kinds, chosen at compile time from the C++ type.
//
//   strings (std::string, std::string_view, const char*, char arrays)   JSON string
//   bytes (contiguous ranges of uint8_t or std::byte)   JSON string of the raw bytes
//   bool; integers of every width (char too); enums (their underlying number)   true/false,
//                   decimal
//   float, double   shortest form that reads back exactly (float: 32-bit shortest); NaN, +Inf
//                   and -Inf as the strings "NaN", "+Inf", "-Inf"
//   std::chrono::duration   milliseconds as a float in the same form (90 s -> 90000)
//   core::Time      RFC 3339 with whole seconds and its zone offset
//   logging::Level  its name
//   core::Error     null when null, else its message
//   std::nullptr_t  null; pointers, std::optional, shared_ptr, unique_ptr: null or the value
//   Field           a nested object with that one field
//   RawJSON         copied as is (empty: null)
//   types with `String()`                       that text as a JSON string
//   types with `MarshalLogObject(ObjectEncoder&) const`   a nested object built through the same
//                                                         field rules
//   ranges (vectors, arrays, spans, ...) of any of the above   "[...]"
//   anything else (records declared with json::Fields, maps, json::Value; also types with a
//                   json::Codec, checked before the enum row) the service's JSON encoding
//                   without HTML escaping (see json_fallback.h); a failed encoding becomes the
//                   string "marshaling error: <text>"
//
// Thread safety: pure functions over the caller's buffer.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/number.h"
#include "core/time.h"
#include "log/escape.h"
#include "log/json_fallback.h"
#include "log/level.h"

namespace logging {

// A key and a value standing in an argument list in place of a key/value pair. Like
// std::string_view, a Field refers to its key (and to an lvalue value) without owning it: build
// it in the argument list of the call that logs it.
template <class V>
struct Field {
  std::string_view key;
  V value;
};
template <class V>
Field(std::string_view, V&&) -> Field<V>;

// Pre-encoded JSON, written as is. REQUIRES: valid JSON (an empty text writes null).
struct RawJSON {
  std::string json;
};

// Adds fields to the object a self-writing value is encoded into (see MarshalLogObject above).
class ObjectEncoder {
 public:
  explicit ObjectEncoder(std::string& out) : out_(out) {}
  // Adds one field: "," unless the object is still empty, the key, ":", the encoded value.
  template <class V>
  ObjectEncoder& Add(std::string_view key, const V& value);

 private:
  std::string& out_;
};

namespace internal {

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T, template <class...> class Tmpl>
inline constexpr bool kIsSpecialization = false;
template <template <class...> class Tmpl, class... A>
inline constexpr bool kIsSpecialization<Tmpl<A...>, Tmpl> = true;

template <class T>
inline constexpr bool kIsDuration = false;
template <class R, class P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

template <class T>
inline constexpr bool kIsCharPointer =
    std::is_pointer_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

template <class T>
inline constexpr bool kIsCharArray =
    std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

}  // namespace internal

// Texts accepted in key position (and written as strings): std::string, std::string_view, char
// pointers and arrays, anything convertible to std::string_view.
template <class T>
concept StringLike =
    internal::kIsCharPointer<internal::Bare<T>> || internal::kIsCharArray<internal::Bare<T>> ||
    std::is_convertible_v < const internal::Bare<T>
&, std::string_view > ;

// The text of a StringLike value; a null char pointer is the empty text.
template <StringLike T>
std::string_view AsText(const T& v) {
  using B = internal::Bare<T>;
  if constexpr (internal::kIsCharPointer<B>) {
    return v == nullptr ? std::string_view() : std::string_view(v);
  } else if constexpr (internal::kIsCharArray<B>) {
    return std::string_view(v, strnlen(v, std::extent_v<B>));
  } else {
    return std::string_view(v);
  }
}

template <class T>
concept ByteRange = !StringLike<T> && std::ranges::contiguous_range<const T> &&
                    (std::is_same_v<std::ranges::range_value_t<const T>, uint8_t> ||
                     std::is_same_v<std::ranges::range_value_t<const T>, std::byte>);

template <class T>
concept IsField = internal::kIsSpecialization<internal::Bare<T>, Field>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept SelfWriting = requires(const T& v, ObjectEncoder& e) {
  v.MarshalLogObject(e);
};

template <class T>
concept Nullable = std::is_pointer_v<T> || internal::kIsSpecialization<T, std::optional> ||
    internal::kIsSpecialization<T, std::shared_ptr> ||
    internal::kIsSpecialization<T, std::unique_ptr>;

// Maps (anything with a mapped_type) are not lists: they go to the JSON encoding.
template <class T>
concept ListLike =
    std::ranges::input_range<const T> && !StringLike<T> && !ByteRange<T> && !requires {
  typename T::mapped_type;
};

// Appends a float in the logger's number form; non-finite values as "NaN", "+Inf", "-Inf".
inline void AppendFloatValue(std::string& out, double v, int bits) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    core::AppendFloat(out, v, bits);
  }
}

// Appends the encoding of `v` (see the table at the top of this file).
template <class T>
void AppendValue(std::string& out, const T& v) {
  using B = internal::Bare<T>;
  if constexpr (StringLike<B>) {
    if constexpr (internal::kIsCharPointer<B>) {
      if (v == nullptr) {
        out += "null";
        return;
      }
    }
    AppendQuoted(out, AsText(v));
  } else if constexpr (ByteRange<B>) {
    auto* data = reinterpret_cast<const char*>(std::ranges::data(v));
    AppendQuoted(out, std::string_view(data, std::ranges::size(v)));
  } else if constexpr (std::is_same_v<B, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (HasJSONCodec<B>) {
    AppendJSONFallback(out, v);
  } else if constexpr (std::is_same_v<B, Level>) {
    AppendQuoted(out, LevelString(v));
  } else if constexpr (std::is_enum_v<B>) {
    AppendValue(out, static_cast<std::underlying_type_t<B>>(v));
  } else if constexpr (std::is_integral_v<B> && std::is_signed_v<B>) {
    core::AppendInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<B>) {
    core::AppendUint(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<B>) {
    AppendFloatValue(out, static_cast<double>(v), std::is_same_v<B, float> ? 32 : 64);
  } else if constexpr (internal::kIsDuration<B>) {
    AppendFloatValue(out, std::chrono::duration<double, std::milli>(v).count(), 64);
  } else if constexpr (std::is_same_v<B, core::Time>) {
    out += '"';
    v.AppendRFC3339(out);
    out += '"';
  } else if constexpr (std::is_same_v<B, core::Error>) {
    if (v) {
      AppendQuoted(out, v.Message());
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<B, std::nullptr_t>) {
    out += "null";
  } else if constexpr (IsField<B>) {
    out += '{';
    ObjectEncoder(out).Add(v.key, v.value);
    out += '}';
  } else if constexpr (std::is_same_v<B, RawJSON>) {
    out += v.json.empty() ? std::string_view("null") : std::string_view(v.json);
  } else if constexpr (Nullable<B>) {
    if (v) {
      AppendValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (HasString<B>) {
    const auto& text = v.String();
    AppendQuoted(out, std::string_view(text));
  } else if constexpr (SelfWriting<B>) {
    out += '{';
    ObjectEncoder enc(out);
    v.MarshalLogObject(enc);
    out += '}';
  } else if constexpr (ListLike<B>) {
    out += '[';
    bool first = true;
    for (const auto& elem : v) {
      if (!first) out += ',';
      first = false;
      AppendValue(out, elem);
    }
    out += ']';
  } else {
    AppendJSONFallback(out, v);
  }
}

template <class V>
ObjectEncoder& ObjectEncoder::Add(std::string_view key, const V& value) {
  AppendKey(out_, key);
  AppendValue(out_, value);
  return *this;
}

}  // namespace logging
