#pragma once
// Record field declarations: one compile-time declaration per record type drives both writing
// and reading.
//
//   struct Swap { std::string ID; double Amount; std::string Sender; core::Time CreatedAt; };
//   template <> struct json::Fields<Swap> {
//     static constexpr std::string_view kName = "Swap";  // optional: used in error messages
//     static constexpr auto kList = std::make_tuple(
//         json::Field("id", &Swap::ID), json::Field("amount", &Swap::Amount),
//         json::Field("sender", &Swap::Sender, json::kOmitEmpty),
//         json::Field("created_at", &Swap::CreatedAt));
//   };
//
// Writing puts the keys in declaration order; kOmitEmpty leaves a key out when the value is empty
// (empty text, number 0, false, empty vector or map, null optional or pointer, null Value, empty
// RawMessage; a record or a time is never empty, so a zero time is always written).
// Reading matches object keys to fields by exact key first, else ignoring ASCII letter case (the
// first field in declaration order wins); unknown keys are ignored; absent keys leave the field
// as it is.
//
// A type that is not a record can plug in a Codec specialisation (see below).
//
// Thread safety: declarations are constants.
#include <string_view>
#include <tuple>
#include <type_traits>

namespace json {

inline constexpr unsigned kOmitEmpty = 1u << 0;

template <class C, class M>
struct FieldSpec {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
  return FieldSpec<C, M>{key, member, flags};
}

// Specialise for each record type: `static constexpr auto kList = std::make_tuple(Field...)`
// and optionally `static constexpr std::string_view kName`.
template <class T>
struct Fields;

template <class T>
concept Record = requires {
  Fields<T>::kList;
};

// Customisation point for leaf types that are not records (e.g. a status enum written as text):
//   template <> struct json::Codec<Status> {
//     static constexpr std::string_view kTypeName = "Status";
//     static void Write(json::Writer& w, const Status& v);               // writes one value
//     static void Read(const json::Value& v, Status* out, json::Decoder& d);  // v is not null
//     static bool IsEmpty(const Status& v);       // optional; default: never empty
//     static constexpr bool kMayFail = false;     // optional; default: true
//   };
template <class T>
struct Codec;

template <class T>
concept HasCodec = requires {
  &Codec<T>::Write;
};

}  // namespace json
