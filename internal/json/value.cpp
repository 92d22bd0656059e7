/*
 * Builds, converts, searches, copies, compares and destroys dynamic values. Numbers are turned
 * into text on construction and parsed back only by the To conversions. The helpers at the top
 * tell leaves from non-empty containers; the copy constructor and the destructor use them to
 * finish flat values at once and to put deeper ones on a heap-allocated work list. Both assignment
 * operators first detach what they need, so that a value can be assigned one of its own
 * descendants.
 */
#include "internal/json/value.h"

#include <algorithm>
#include <cmath>

#include "core/number.h"
#include "internal/json/decode.h"

namespace json {
namespace {

// Empty containers count as leaves, since handling them opens no further level: [] is not deep,
// [1] is.
bool IsDeep(const Value& v) {
  return (v.IsArray() && !v.AsArray().empty()) || (v.IsObject() && !v.AsObject().empty());
}

// Moves the non-empty containers among `v`'s children onto `stack`.
void TakeDeepChildren(Value& v, std::vector<Value>& stack) {
  // Moving a child out leaves null in its slot, so the parent then holds only leaves and can be
  // destroyed without going deeper.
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

// An empty container of the same kind as `v`.
Value ShallowShell(const Value& v) {
  // REQUIRES: `v` is an array or object; any other kind would come back as an object. Callers
  // check IsDeep first.
  return v.IsArray() ? Value::EmptyArray() : Value::EmptyObject();
}

// Looks one level below `v`: [1,[]] gives false, [[1]] gives true.
bool HasDeepChild(const Value& v) {
  if (v.IsArray()) return std::any_of(v.AsArray().begin(), v.AsArray().end(), IsDeep);
  if (v.IsObject()) {
    return std::any_of(v.AsObject().begin(), v.AsObject().end(),
                       [](const Value::Member& m) { return IsDeep(m.value); });
  }
  return false;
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
    // These texts are not JSON numbers; the kind stays number and the failure is left to writing.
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
    // Moving the vector into `old` keeps its elements at their addresses, so a descendant `o`
    // stays valid until `old` is destroyed on return.
    Value old(std::move(*this));  // keeps `o` alive should it live inside this value
    data_ = std::move(o.data_);
    // A moved-from variant keeps its alternative, so `o` is reset explicitly to read as null.
    o.data_ = std::monostate{};
  }
  return *this;
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The copy is complete before this value changes, so `o` may be a descendant, and a throwing
    // copy leaves this value as it was.
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Deeply nested values are taken apart with an explicit stack instead of one destructor frame
// per level.
Value::~Value() {
  // Also ends the recursion: each value popped below has lost its deep children by the time its
  // own destructor gets here.
  if (!HasDeepChild(*this)) return;
  std::vector<Value> stack;
  TakeDeepChildren(*this, stack);
  while (!stack.empty()) {
    // Taken off the stack first, because TakeDeepChildren pushes and may reallocate it. For
    // [[[1]]] the stack holds [[1]], then [1], then nothing.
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
  // `v` is set only by a successful parse. The text 1.5 fails with "cannot convert number 1.5 to
  // int64", a string with "cannot convert string to int64".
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
  // Searching from the back makes the last of several equal keys win.
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::Set(std::string key, Value v) {
  // Any other non-object kind makes AsObject throw std::bad_variant_access.
  if (IsNull()) data_ = Object{};
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  Object& o = AsObject();
  // May reallocate the members, which invalidates references returned by earlier calls.
  o.push_back(Member{std::move(key), std::move(v)});
  return o.back().value;
}

Value& Value::Push(Value v) {
  if (IsNull()) data_ = Array{};
  Array& a = AsArray();
  a.push_back(std::move(v));
  return a.back();
}

// Copies and comparisons walk with an explicit stack: nesting costs heap, not stack.
Value::Value(const Value& o) {
  if (!HasDeepChild(o)) {
    data_ = o.data_;  // children are leaves: one level of copying
    return;
  }
  // Each source listed here is a non-empty array or object, `o` included, so the else branch below
  // can take an object for granted.
  std::vector<std::pair<const Value*, Value*>> todo{{&o, this}};
  while (!todo.empty()) {
    auto [src, dst] = todo.back();
    todo.pop_back();
    // Deep children get an empty container of their kind now and are filled later; the
    // reserved vectors keep their elements in place.
    if (src->IsArray()) {
      const Array& from = src->AsArray();
      Array to;
      to.reserve(from.size());
      for (const Value& c : from) to.push_back(IsDeep(c) ? ShallowShell(c) : Value(c));
      dst->data_ = std::move(to);
      // Addresses are taken only after the vector is in its final place; filling a child later
      // replaces its content, not its slot.
      Array& placed = dst->AsArray();
      for (size_t i = 0; i < from.size(); ++i) {
        if (IsDeep(from[i])) todo.push_back({&from[i], &placed[i]});
      }
    } else {
      const Object& from = src->AsObject();
      Object to;
      to.reserve(from.size());
      for (const Member& m : from) {
        to.push_back(Member{m.key, IsDeep(m.value) ? ShallowShell(m.value) : Value(m.value)});
      }
      dst->data_ = std::move(to);
      Object& placed = dst->AsObject();
      for (size_t i = 0; i < from.size(); ++i) {
        if (IsDeep(from[i].value)) todo.push_back({&from[i].value, &placed[i].value});
      }
    }
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // Equal kinds are what allow the accessors below to be used on both sides.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        if (x->AsBool() != y->AsBool()) return false;
        break;
      case Value::Kind::kNumber:
        // Text comparison makes 1 and 1.0 different.
        if (x->AsNumberText() != y->AsNumberText()) return false;
        break;
      case Value::Kind::kString:
        if (x->AsString() != y->AsString()) return false;
        break;
      case Value::Kind::kArray: {
        const Value::Array& p = x->AsArray();
        const Value::Array& q = y->AsArray();
        if (p.size() != q.size()) return false;
        for (size_t i = 0; i < p.size(); ++i) todo.push_back({&p[i], &q[i]});
        break;
      }
      case Value::Kind::kObject: {
        const Value::Object& p = x->AsObject();
        const Value::Object& q = y->AsObject();
        if (p.size() != q.size()) return false;
        for (size_t i = 0; i < p.size(); ++i) {
          // Keys are compared by position, so {"a":1,"b":2} differs from {"b":2,"a":1}.
          if (p[i].key != q[i].key) return false;
          todo.push_back({&p[i].value, &q[i].value});
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace json
