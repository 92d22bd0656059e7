#pragma once
// Writing C++ values as the service's JSON (rules in writer.h and fields.h).
//
//   std::string body = json::Marshal(health);          // types that cannot fail
//   core::Result<std::string> r = json::Marshal(swap); // types holding floats or Values
//   core::Error err = json::Append(buf, swap);         // appends; on error `buf` is unchanged
//
// Supported types: bool; signed and unsigned integers of every width; float and double;
// std::string, std::string_view, const char* (null writes null); core::Time; json::Value;
// json::RawMessage; std::vector<T>; std::map / std::unordered_map with std::string keys (keys in
// ascending byte order); std::optional<T>, std::unique_ptr<T>, std::shared_ptr<T> and raw
// pointers (null writes null); records (fields.h); types with a Codec (fields.h).
//
// Thread safety: pure functions over their arguments.
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "internal/json/fields.h"
#include "internal/json/traits.h"
#include "internal/json/value.h"
#include "internal/json/writer.h"

namespace json {

// Writes one value (see the list above) at the writer's position.
template <class T>
void WriteValue(Writer& w, const T& v);

// Writes `key` and then `v`: one object member.
template <class T>
void WriteMember(Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  WriteValue(w, v);
}

// Writes a dynamic value; objects with their keys in ascending byte order, each key once (the
// last of repeated keys).
void WriteDynamic(Writer& w, const Value& v);

// Appends the JSON text of `v` to `out`. On failure (a non-finite float) `out` is left as it was
// and the error is returned.
template <class T>
core::Error Append(std::string& out, const T& v, const Options& opts = {}) {
  const size_t start = out.size();
  Writer w(out, opts);
  WriteValue(w, v);
  if (w.err()) {
    out.resize(start);
    return w.err();
  }
  return {};
}

// The JSON text of `v`: a std::string when writing a T cannot fail (MayFail<T>() is false), else a
// core::Result<std::string>.
template <class T>
auto Marshal(const T& v, const Options& opts = {}) {
  std::string out;
  if constexpr (MayFail<T>()) {
    if (core::Error err = Append(out, v, opts)) return core::Result<std::string>(core::Fail(err));
    return core::Result<std::string>(std::move(out));
  } else {
    (void)Append(out, v, opts);  // writing a T cannot fail
    return out;
  }
}

// ---- implementation ----

namespace detail {

template <class T, class C, class M>
void WriteField(Writer& w, const T& obj, const FieldSpec<C, M>& f) {
  const M& m = obj.*(f.member);
  if ((f.flags & kOmitEmpty) != 0 && IsEmpty(m)) return;
  w.Key(f.key);
  WriteValue(w, m);
}

template <class M>
void WriteMap(Writer& w, const M& m) {
  w.BeginObject();
  if constexpr (IsMap<M>::kSorted) {
    for (const auto& [k, v] : m) WriteMember(w, k, v);
  } else {
    std::vector<const typename M::value_type*> items;
    items.reserve(m.size());
    for (const auto& kv : m) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* kv : items) WriteMember(w, kv->first, kv->second);
  }
  w.EndObject();
}

}  // namespace detail

template <class T>
void WriteValue(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    Codec<T>::Write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsSigned<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (kIsUnsigned<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (kIsFloat<T>) {
    w.Float(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) {
      w.Null();
    } else {
      w.String(v);
    }
  } else if constexpr (std::is_same_v<T, core::Time>) {
    w.Timestamp(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteDynamic(w, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    w.Raw(v.text);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    WriteMap(w, v);
  } else if constexpr (IsOptional<T>::value || IsOwningPtr<T>::value || std::is_pointer_v<T>) {
    if (!v) {
      w.Null();
    } else {
      WriteValue(w, *v);
    }
  } else if constexpr (Record<T>) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, v, f), ...); }, Fields<T>::kList);
    w.EndObject();
  } else {
    static_assert(kAlwaysFalse<T>, "json: type has no JSON form (declare json::Fields or Codec)");
  }
}

}  // namespace json
