#pragma once
// A dynamic JSON value (null, bool, number, string, array, object), the parser that produces it,
// and RawMessage, a field type holding pre-encoded JSON.
//
// Thread safety: a Value is a plain value type; const access from several threads is safe,
// mutation needs exclusive access. Parse is reentrant.
//
// Invariants:
// - a number keeps its JSON text (Parse keeps the input's text of fractional and large numbers;
//   integers that fit 64 bits are kept in their decimal form), so big integers survive a round
//   trip;
// - an object keeps its members in document order; after Parse an object may hold the same key
//   more than once, and then the last one counts (Find, Decode and writing all use the last one);
// - writing an object writes its keys in ascending byte order (like every object built from a
//   map), each key once;
// - copying, comparing, writing and destroying a value use an explicit stack, not one call frame
//   per nesting level.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace json {

// Parse refuses input nested deeper than this many arrays/objects. Copying, comparing and
// writing a Value recurse once per level (about 200 bytes of stack each), so this bound keeps
// hostile input far from any thread's stack limit; no payload of the service nests nearly as deep.
inline constexpr int kMaxDepth = 1000;

// Typed payload of syntax errors (core::Error::As<SyntaxError>()): the byte offset in the input.
struct SyntaxError {
  size_t offset = 0;
};

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : Value(static_cast<long long>(v)) {}
  Value(long v) : Value(static_cast<long long>(v)) {}
  Value(long long v);
  Value(unsigned v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v);
  // A non-finite double is kept, but writing it fails with "json: unsupported value: NaN".
  Value(double v);
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // A number given by its JSON text. REQUIRES: `text` is a valid JSON number.
  static Value NumberText(std::string text);
  static Value EmptyArray() { return Value(Array{}); }
  static Value EmptyObject() { return Value(Object{}); }

  Value(const Value& o);
  Value& operator=(const Value& o);
  Value(Value&& o) noexcept : data_(std::move(o.data_)) { o.data_ = std::monostate{}; }
  Value& operator=(Value&& o) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }
  // "null", "bool", "number", "string", "array" or "object".
  std::string_view KindName() const;

  // Accessors. REQUIRES: the matching kind.
  bool AsBool() const { return std::get<bool>(data_); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  std::string& AsString() { return std::get<std::string>(data_); }
  const std::string& AsNumberText() const { return std::get<Number>(data_).text; }
  const Array& AsArray() const { return std::get<Array>(data_); }
  Array& AsArray() { return std::get<Array>(data_); }
  const Object& AsObject() const { return std::get<Object>(data_); }
  Object& AsObject() { return std::get<Object>(data_); }

  // Number conversions; an error when the value is not a number or does not fit exactly
  // (ToInt64/ToUint64 accept integer text only; ToDouble accepts any number in range).
  core::Result<int64_t> ToInt64() const;
  core::Result<uint64_t> ToUint64() const;
  core::Result<double> ToDouble() const;

  // Object member lookup by exact key (the last one when repeated); nullptr when this is not an
  // object or has no such key.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets an object member (replacing the value of an existing key). A null value becomes an
  // empty object first. REQUIRES: IsNull() or IsObject(). O(size) per call.
  Value& Set(std::string key, Value v);
  // Appends to an array. A null value becomes an empty array first. REQUIRES: IsNull() or
  // IsArray().
  Value& Push(Value v);

  // Structural equality: numbers by text, objects member by member in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Number {
    std::string text;
  };
  // The order matches Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// Parses one JSON text (surrounding blanks allowed, nothing else after the value). Errors (all
// typed SyntaxError, with the byte offset where known):
// - "unexpected end of JSON input" for empty or truncated text;
// - "invalid character 'x' looking for beginning of value" and the like for syntax errors;
// - "exceeded max depth" beyond kMaxDepth nested arrays/objects;
// - "number 1e400 is out of range" for a number beyond the float64 range (the parser refuses it
//   even though a Value could keep its text).
// Bytes that are not valid UTF-8 inside strings become U+FFFD, as the standard decoder does.
core::Result<Value> Parse(std::string_view text);

// Pre-encoded JSON held by a field: written as is (empty = null); when read, it receives the
// value's compact text (blanks removed, object members in document order).
struct RawMessage {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawMessage&) const = default;
};

}  // namespace json
