// Fuzz target: request body bytes -> the binder's JSON value count (CountJSONValues), the scan
// that bounds a JSON body's values before it is parsed. Any bytes are scanned without reading
// outside them; for a body that is JSON (checked here by a small strict reader of the grammar)
// the scan never counts fewer values than it holds, so the bound cannot be stepped around; and a
// scan told to stop early agrees with the full one up to that point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "mivo/json_count.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A strict reader of the JSON grammar (RFC 8259) that counts values; nullopt when `text` is not
// one JSON value (or nests deeper than 64).
class Reference {
 public:
  explicit Reference(std::string_view text) : s_(text) {}

  std::optional<size_t> Count() {
    Blank();
    if (!Value(0)) return std::nullopt;
    Blank();
    if (i_ != s_.size()) return std::nullopt;
    return values_;
  }

 private:
  bool Value(int depth) {
    if (depth > 64 || i_ >= s_.size()) return false;
    ++values_;
    switch (s_[i_]) {
      case '{':
        return Container(depth, '}', true);
      case '[':
        return Container(depth, ']', false);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }
  bool Container(int depth, char close, bool members) {
    ++i_;
    Blank();
    if (Peek() == close) return ++i_, true;
    while (true) {
      if (members) {
        if (Peek() != '"' || !String()) return false;
        Blank();
        if (Peek() != ':') return false;
        ++i_;
        Blank();
      }
      if (!Value(depth + 1)) return false;
      Blank();
      if (Peek() == close) return ++i_, true;
      if (Peek() != ',') return false;
      ++i_;
      Blank();
    }
  }
  bool String() {
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= s_.size() || !IsHex(s_[i_])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool Number() {
    const size_t start = i_;
    if (Peek() == '-') ++i_;
    if (Peek() == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (!Digits()) return false;
    }
    return i_ > start;
  }
  bool Digits() {
    const size_t start = i_;
    while (Peek() >= '0' && Peek() <= '9') ++i_;
    return i_ > start;
  }
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  void Blank() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r') ++i_;
  }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t values_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t full = mivo::detail::CountJSONValues(text, std::numeric_limits<size_t>::max());
  Check(full >= 1);
  for (size_t stop : {size_t{0}, size_t{1}, size_t{3}, size_t{16}}) {
    const size_t cut = mivo::detail::CountJSONValues(text, stop);
    if (full <= stop) {
      Check(cut == full);
    } else {
      Check(cut > stop && cut <= full);
    }
  }
  if (std::optional<size_t> values = Reference(text).Count()) Check(full >= *values);
  return 0;
}
