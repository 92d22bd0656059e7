#include "internal/json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/number.h"
#include "internal/json/decode.h"
#include "internal/json/encode.h"
#include "internal/json/writer.h"

namespace json {
namespace {

bool IsDeep(const Value& v) {
  return (v.IsArray() && !v.AsArray().empty()) || (v.IsObject() && !v.AsObject().empty());
}

// Moves the non-empty containers among `v`'s children onto `stack`.
void TakeDeepChildren(Value& v, std::vector<Value>& stack) {
  if (v.IsArray()) {
    for (Value& c : v.AsArray()) {
      if (IsDeep(c)) stack.push_back(std::move(c));
    }
  } else if (v.IsObject()) {
    for (Value::Member& m : v.AsObject()) {
      if (IsDeep(m.value)) stack.push_back(std::move(m.value));
    }
  }
}

bool HasDeepChild(const Value& v) {
  if (v.IsArray()) return std::any_of(v.AsArray().begin(), v.AsArray().end(), IsDeep);
  if (v.IsObject()) {
    return std::any_of(v.AsObject().begin(), v.AsObject().end(),
                       [](const Value::Member& m) { return IsDeep(m.value); });
  }
  return false;
}

// Number text of a non-finite double (kept so that writing it reports the error).
bool NonFiniteText(std::string_view text, double* v) {
  if (text == "NaN") {
    *v = std::nan("");
  } else if (text == "+Inf") {
    *v = HUGE_VAL;
  } else if (text == "-Inf") {
    *v = -HUGE_VAL;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Value::Value(long long v) {
  std::string text;
  core::AppendInt(text, v);
  data_ = Number{std::move(text)};
}

Value::Value(unsigned long long v) {
  std::string text;
  core::AppendUint(text, v);
  data_ = Number{std::move(text)};
}

Value::Value(double v) {
  std::string text;
  if (std::isfinite(v)) {
    core::AppendFloat(text, v);
  } else {
    text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  }
  data_ = Number{std::move(text)};
}

Value Value::NumberText(std::string text) {
  Value v;
  v.data_ = Number{std::move(text)};
  return v;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    Value old(std::move(*this));  // keeps `o` alive should it live inside this value
    data_ = std::move(o.data_);
    o.data_ = std::monostate{};
  }
  return *this;
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Deeply nested values are taken apart with an explicit stack instead of one destructor frame
// per level.
Value::~Value() {
  if (!HasDeepChild(*this)) return;
  std::vector<Value> stack;
  TakeDeepChildren(*this, stack);
  while (!stack.empty()) {
    Value v = std::move(stack.back());
    stack.pop_back();
    TakeDeepChildren(v, stack);
  }
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

core::Result<int64_t> Value::ToInt64() const {
  int64_t v;
  if (!IsNumber() || !detail::ParseIntText(AsNumberText(), &v)) {
    return core::Fail(core::New("json: cannot convert " + std::string(KindName()) +
                                (IsNumber() ? " " + AsNumberText() : "") + " to int64"));
  }
  return v;
}

core::Result<uint64_t> Value::ToUint64() const {
  uint64_t v;
  if (!IsNumber() || !detail::ParseUintText(AsNumberText(), &v)) {
    return core::Fail(core::New("json: cannot convert " + std::string(KindName()) +
                                (IsNumber() ? " " + AsNumberText() : "") + " to uint64"));
  }
  return v;
}

core::Result<double> Value::ToDouble() const {
  double v;
  if (!IsNumber() || !detail::ParseFloatText(AsNumberText(), &v, 64)) {
    return core::Fail(core::New("json: cannot convert " + std::string(KindName()) +
                                (IsNumber() ? " " + AsNumberText() : "") + " to float64"));
  }
  return v;
}

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const Object& o = AsObject();
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::Set(std::string key, Value v) {
  if (IsNull()) data_ = Object{};
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  Object& o = AsObject();
  o.push_back(Member{std::move(key), std::move(v)});
  return o.back().value;
}

Value& Value::Push(Value v) {
  if (IsNull()) data_ = Array{};
  Array& a = AsArray();
  a.push_back(std::move(v));
  return a.back();
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

namespace {

void WriteNumberText(Writer& w, const std::string& text) {
  double bad;
  if (NonFiniteText(text, &bad)) {
    w.Fail(UnsupportedFloat(bad));
    w.Null();
    return;
  }
  w.Raw(text);
}

bool StrictlyAscending(const Value::Object& o) {
  for (size_t i = 1; i < o.size(); ++i) {
    if (!(o[i - 1].key < o[i].key)) return false;
  }
  return true;
}

// Writes the members of an object sorted by key; of repeated keys only the last one. Objects
// that are already in order (built in order, or read back from our own output) need no buffer;
// nothing sizeable lives on the stack, since this recurses once per nesting level.
void WriteSortedObject(Writer& w, const Value::Object& o) {
  using Member = Value::Member;
  w.BeginObject();
  if (StrictlyAscending(o)) {
    for (const Member& m : o) {
      w.Key(m.key);
      WriteDynamic(w, m.value);
    }
  } else {
    std::vector<const Member*> items(o.size());
    for (size_t i = 0; i < o.size(); ++i) items[i] = &o[i];
    // Pointers into the vector are in document order, so they break ties towards the last one.
    std::sort(items.begin(), items.end(), [](const Member* a, const Member* b) {
      return a->key != b->key ? a->key < b->key : a < b;
    });
    for (size_t i = 0; i < items.size(); ++i) {
      if (i + 1 < items.size() && items[i + 1]->key == items[i]->key) continue;
      w.Key(items[i]->key);
      WriteDynamic(w, items[i]->value);
    }
  }
  w.EndObject();
}

}  // namespace

void WriteDynamic(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(v.AsBool());
      break;
    case Value::Kind::kNumber:
      WriteNumberText(w, v.AsNumberText());
      break;
    case Value::Kind::kString:
      w.String(v.AsString());
      break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.AsArray()) WriteDynamic(w, e);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      WriteSortedObject(w, v.AsObject());
      break;
  }
}

namespace detail {

namespace {
void WriteCompact(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.AsArray()) WriteCompact(w, e);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const Value::Member& m : v.AsObject()) {
        w.Key(m.key);
        WriteCompact(w, m.value);
      }
      w.EndObject();
      break;
    default:
      WriteDynamic(w, v);
      break;
  }
}
}  // namespace

void AppendCompact(std::string& out, const Value& v) {
  Writer w(out, Options{.escape_html = false});
  WriteCompact(w, v);
}

}  // namespace detail
}  // namespace json
