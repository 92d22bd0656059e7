/*
 * Checks a JSON text in one pass without building values, and cuts the request id's bytes out of
 * it. findRawID walks the members of the top object itself and hands each member's value to
 * Scanner::Value, which recurses into nested objects and arrays. The scanner's position is the
 * state they share, so a value's span is the position before and after its scan. A failed scan can
 * leave the position inside a token, so callers give up at the first failure.
 */
#include "service/api/raw_id.h"

#include "core/strings.h"

namespace bridge {
namespace {

class Scanner {
 public:
  Scanner(std::string_view s, size_t max_values) : s_(s), budget_(max_values) {}

  void Blanks() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool AtEnd() const { return i_ == s_.size(); }
  size_t pos() const { return i_; }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // A NUL byte in the text looks the same as its end here. Where a value is due, both fall to
  // Number and fail; AtEnd tells them apart.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // A string; `decoded` gets its text with ASCII escapes resolved (others kept as "?"), enough
  // to compare a key with "id".
  bool String(std::string* decoded) {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        char e = s_[i_++];
        if (e == 'u') {
          if (i_ + 4 > s_.size()) return false;
          unsigned v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= h - '0';
            else if (h >= 'a' && h <= 'f')
              v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
              v |= h - 'A' + 10;
            else
              return false;
          }
          if (decoded) decoded->push_back(v < 0x80 ? static_cast<char>(v) : '?');
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          if (decoded) decoded->push_back(e);  // exact enough for comparing with "id"
        } else {
          return false;
        }
        continue;
      }
      const size_t n = c < 0x80 ? 1 : core::Utf8SequenceLength(s_, i_);
      // A zero length must fail here: adding it to i_ would keep the loop on the same byte
      // forever.
      if (n == 0) return false;
      if (decoded) decoded->append(s_.substr(i_, n));
      i_ += n;
    }
    return false;
  }

  bool Number() {
    size_t start = i_;
    Eat('-');
    // No digits are taken after a leading 0: "01" ends after the 0, and the caller then fails on
    // the 1, where it needs a comma or a closing bracket.
    if (Eat('0')) {
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++i_;
    } else {
      return false;
    }
    if (Eat('.')) {
      if (!(Peek() >= '0' && Peek() <= '9')) return false;
      while (Peek() >= '0' && Peek() <= '9') ++i_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (!Eat('+')) Eat('-');
      if (!(Peek() >= '0' && Peek() <= '9')) return false;
      while (Peek() >= '0' && Peek() <= '9') ++i_;
    }
    return i_ > start;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // One value; at depth 0 inside the top object, `member` collects the id's span.
  bool Value(int depth) {
    // Containers count as values too: {"id":[1,2]} spends 3 of the budget, as findRawID reads the
    // outer object at no cost. The depth bound limits the recursion on the stack.
    if (budget_-- == 0 || depth > 512) return false;
    Blanks();
    switch (Peek()) {
      case '{': {
        ++i_;
        Blanks();
        if (Eat('}')) return true;
        do {
          Blanks();
          if (!String(nullptr)) return false;
          Blanks();
          if (!Eat(':') || !Value(depth + 1)) return false;
          Blanks();
        } while (Eat(','));
        return Eat('}');
      }
      case '[': {
        ++i_;
        Blanks();
        if (Eat(']')) return true;
        do {
          if (!Value(depth + 1)) return false;
          Blanks();
        } while (Eat(','));
        return Eat(']');
      }
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  std::string_view text() const { return s_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
  size_t budget_;
};

// The value's bytes without blanks between tokens (strings kept as written).
std::string Compact(std::string_view v) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (in_string) {
      out.push_back(c);
      // The byte after a backslash is copied with it, so the quote in \" does not end the string
      // and later blanks stay.
      if (c == '\\' && i + 1 < v.size()) {
        out.push_back(v[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::optional<rawIDMember>> findRawID(std::string_view body, size_t max_values) {
  Scanner sc(body, max_values);
  std::optional<rawIDMember> id;
  sc.Blanks();
  if (!sc.Eat('{')) return std::nullopt;
  sc.Blanks();
  if (!sc.Eat('}')) {
    do {
      sc.Blanks();
      std::string key;
      if (!sc.String(&key)) return std::nullopt;
      sc.Blanks();
      if (!sc.Eat(':')) return std::nullopt;
      // Skipped before begin is taken, so that the span starts on the value itself.
      sc.Blanks();
      const size_t begin = sc.pos();
      if (!sc.Value(1)) return std::nullopt;
      const size_t end = sc.pos();
      if (core::EqualFold(key, "id")) {
        // For {"id":1,"ID":2} this first records bytes 6 to 7, then replaces them with 13 to 14.
        id = rawIDMember{begin, end, Compact(body.substr(begin, end - begin))};
      }
      sc.Blanks();
    } while (sc.Eat(','));
    if (!sc.Eat('}')) return std::nullopt;
  }
  sc.Blanks();
  if (!sc.AtEnd()) return std::nullopt;
  return id;
}

}  // namespace bridge
