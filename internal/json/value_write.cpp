// Writing a dynamic Value: with sorted keys (the service's form of objects built from maps) or
// in document order (RawMessage's compact text). Nesting is walked with an explicit stack.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "internal/json/decode.h"
#include "internal/json/encode.h"
#include "internal/json/value.h"
#include "internal/json/writer.h"

namespace json {
namespace {

// Number text of a non-finite double (a Value keeps it so that writing it reports the error).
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

void WriteScalar(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      w.Bool(v.AsBool());
      break;
    case Value::Kind::kString:
      w.String(v.AsString());
      break;
    case Value::Kind::kNumber: {
      double bad;
      if (NonFiniteText(v.AsNumberText(), &bad)) {
        w.Fail(UnsupportedFloat(bad));
        w.Null();
      } else {
        w.Raw(v.AsNumberText());
      }
      break;
    }
    default:
      w.Null();
      break;
  }
}

bool StrictlyAscending(const Value::Object& o) {
  for (size_t i = 1; i < o.size(); ++i) {
    if (!(o[i - 1].key < o[i].key)) return false;
  }
  return true;
}

// One open array or object.
struct Frame {
  const Value* v;
  size_t next = 0;
  // Members in writing order when the object's own order will not do (sorted mode only).
  bool use_order = false;
  std::vector<const Value::Member*> order;
};

// The members of `o` sorted by key, each key once (the last of repeated keys).
std::vector<const Value::Member*> SortedMembers(const Value::Object& o) {
  std::vector<const Value::Member*> items(o.size());
  for (size_t i = 0; i < o.size(); ++i) items[i] = &o[i];
  // Pointers into the vector are in document order, so they break ties towards the last one.
  std::sort(items.begin(), items.end(), [](const Value::Member* a, const Value::Member* b) {
    return a->key != b->key ? a->key < b->key : a < b;
  });
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1]->key == items[i]->key) continue;
    items[kept++] = items[i];
  }
  items.resize(kept);
  return items;
}

void Write(Writer& w, const Value& root, bool sorted) {
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.IsArray()) {
      w.BeginArray();
      stack.push_back(Frame{&v});
    } else if (v.IsObject()) {
      w.BeginObject();
      Frame f{&v};
      if (sorted && !StrictlyAscending(v.AsObject())) {
        f.use_order = true;
        f.order = SortedMembers(v.AsObject());
      }
      stack.push_back(std::move(f));
    } else {
      WriteScalar(w, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* child;
    if (f.v->IsArray()) {
      const Value::Array& a = f.v->AsArray();
      if (f.next == a.size()) {
        w.EndArray();
        stack.pop_back();
        continue;
      }
      child = &a[f.next++];
    } else {
      const Value::Object& o = f.v->AsObject();
      const size_t n = f.use_order ? f.order.size() : o.size();
      if (f.next == n) {
        w.EndObject();
        stack.pop_back();
        continue;
      }
      const Value::Member* m = f.use_order ? f.order[f.next] : &o[f.next];
      ++f.next;
      w.Key(m->key);
      child = &m->value;
    }
    open(*child);  // may grow the stack: `f` is not used after this
  }
}

}  // namespace

void WriteDynamic(Writer& w, const Value& v) { Write(w, v, /*sorted=*/true); }

namespace detail {
void AppendCompact(std::string& out, const Value& v) {
  Writer w(out, Options{.escape_html = false});
  Write(w, v, /*sorted=*/false);
}
}  // namespace detail

}  // namespace json
