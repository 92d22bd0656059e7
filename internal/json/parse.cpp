// Parse: nlohmann-json's event (SAX) parser builds the library's own Value, so that nlohmann stays
// out of the public headers. Error texts follow the standard decoder's wording.
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/strings.h"
#include "internal/json/value.h"

namespace json {
namespace {

using Nl = nlohmann::json;

core::Error Syntax(std::string message, size_t offset) {
  return core::Error::Typed(SyntaxError{offset}, std::move(message));
}

core::Error UnexpectedEnd(size_t offset) { return Syntax("unexpected end of JSON input", offset); }

// The byte (or UTF-8 character) at `i` in single quotes, as the standard decoder shows it.
std::string QuoteChar(std::string_view text, size_t i) {
  const auto c = static_cast<uint8_t>(text[i]);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  size_t n = c < 0x80 ? 1 : core::Utf8SequenceLength(text, i);
  std::string q = core::Quote(text.substr(i, n == 0 ? 1 : n));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Long literals are cut in messages so that hostile input cannot make them huge.
std::string ShortLiteral(std::string_view s) {
  constexpr size_t kMax = 64;
  return s.size() <= kMax ? std::string(s) : std::string(s.substr(0, kMax - 3)) + "...";
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// What the parser was doing when it met a bad character, from nlohmann's message.
std::string_view Context(std::string_view what, std::string_view last_token) {
  if (Contains(what, "expected end of input")) return "after top-level value";
  if (Contains(what, "invalid number")) return "in numeric literal";
  if (Contains(what, "control character")) return "in string literal";
  if (Contains(what, "forbidden character after backslash")) return "in string escape code";
  if (Contains(what, "must be followed by 4 hex digits")) {
    return "in \\u hexadecimal character escape";
  }
  if (Contains(what, "surrogate")) return "in \\u surrogate pair escape";
  if (Contains(what, "invalid literal")) {
    // The token read so far, without the bad byte, starts one of the three words.
    std::string_view read = last_token.substr(0, last_token.empty() ? 0 : last_token.size() - 1);
    if (!read.empty()) {
      if (std::string_view("true").starts_with(read)) return "in literal true";
      if (std::string_view("false").starts_with(read)) return "in literal false";
      if (std::string_view("null").starts_with(read)) return "in literal null";
    }
    return "looking for beginning of value";
  }
  if (Contains(what, "while parsing object key"))
    return "looking for beginning of object key string";
  if (Contains(what, "while parsing object separator")) return "after object key";
  if (Contains(what, "while parsing object")) return "after object key:value pair";
  if (Contains(what, "while parsing array")) return "after array element";
  if (Contains(what, "while parsing value")) return "looking for beginning of value";
  return {};
}

// Builds a Value from nlohmann's events.
class Builder {
 public:
  using number_integer_t = Nl::number_integer_t;
  using number_unsigned_t = Nl::number_unsigned_t;
  using number_float_t = Nl::number_float_t;
  using string_t = Nl::string_t;
  using binary_t = Nl::binary_t;

  explicit Builder(std::string_view text) : text_(text) {}

  bool null() { return Add(Value()) != nullptr; }
  bool boolean(bool b) { return Add(Value(b)) != nullptr; }
  bool number_integer(number_integer_t v) {
    return Add(Value(static_cast<long long>(v))) != nullptr;
  }
  bool number_unsigned(number_unsigned_t v) {
    return Add(Value(static_cast<unsigned long long>(v))) != nullptr;
  }
  // Fractional numbers and integers beyond 64 bits: keep the input's text.
  bool number_float(number_float_t, const string_t& s) {
    return Add(Value::NumberText(s)) != nullptr;
  }
  bool string(string_t& s) { return Add(Value(std::move(s))) != nullptr; }
  bool binary(binary_t&) { return false; }  // not produced by the JSON format
  bool start_object(std::size_t) { return Open(Value::EmptyObject()); }
  bool start_array(std::size_t) { return Open(Value::EmptyArray()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    err_ = Translate(position, last_token, ex.what());
    return false;
  }

  core::Error err() const { return err_; }
  Value& root() { return root_; }

 private:
  // Places `v` in the container being built (or as the root); returns where it went.
  Value* Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->IsArray()) {
      top->AsArray().push_back(std::move(v));
      return &top->AsArray().back();
    }
    top->AsObject().push_back(Value::Member{std::move(key_), std::move(v)});
    key_.clear();
    return &top->AsObject().back().value;
  }

  // A container's own slot stays put while it is open: its parent gets no new element until it
  // is closed.
  bool Open(Value v) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      err_ = Syntax("exceeded max depth", 0);
      return false;
    }
    stack_.push_back(Add(std::move(v)));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  core::Error Translate(size_t position, std::string_view last_token, std::string_view what) {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: ...".
    if (size_t p = what.find(": "); p != std::string_view::npos && what.starts_with("[json.")) {
      what.remove_prefix(p + 2);
    }
    if (Contains(what, "number overflow")) {
      return Syntax("number " + ShortLiteral(last_token) + " is out of range", position);
    }
    if (Contains(what, "surrogate")) {
      return Syntax("invalid \\u escape: unpaired surrogate", position > 0 ? position - 1 : 0);
    }
    // nlohmann stops on the byte it could not use (position counts it), or at the end of the text.
    if (position == 0 || position > text_.size() || EndedEarly(position - 1, last_token, what)) {
      return UnexpectedEnd(text_.size());
    }
    const size_t at = position - 1;
    std::string_view context = Context(what, last_token);
    if (context.empty()) return Syntax(std::string(what), at);
    return Syntax("invalid character " + QuoteChar(text_, at) + " " + std::string(context), at);
  }

  // True when the last byte read, at `at`, was a fine continuation and the end of the text was
  // the real trouble.
  bool EndedEarly(size_t at, std::string_view last_token, std::string_view what) const {
    if (Contains(what, "unexpected end of input") || Contains(what, "missing closing quote")) {
      return true;
    }
    if (at + 1 < text_.size()) return false;
    const char c = text_[at];
    if (Contains(what, "invalid literal")) {
      for (std::string_view word : {"true", "false", "null"}) {
        if (word.starts_with(last_token)) return true;
      }
      return false;
    }
    if (Contains(what, "invalid number")) {
      return std::string_view("0123456789+-.eE").find(c) != std::string_view::npos;
    }
    if (Contains(what, "must be followed by 4 hex digits")) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == 'u';
    }
    if (Contains(what, "forbidden character after backslash")) return c == '\\';
    return false;
  }

  std::string_view text_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  core::Error err_;
};

// True when every byte of `text` belongs to valid UTF-8.
bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = core::Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    size_t n = core::Utf8SequenceLength(text, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

core::Result<Value> Parse(std::string_view text) {
  // A byte order mark is not JSON (nlohmann would skip it).
  if (text.starts_with("\xEF\xBB\xBF")) {
    return core::Fail(
        Syntax("invalid character " + QuoteChar(text, 0) + " looking for beginning of value", 0));
  }
  std::string cleaned;
  if (!ValidUtf8(text)) {
    cleaned = ReplaceInvalidUtf8(text);
    text = cleaned;
  }
  Builder b(text);
  bool ok = false;
  try {
    ok = Nl::sax_parse(text.data(), text.data() + text.size(), &b,
                       nlohmann::detail::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return core::Fail(core::New(std::string("json: ") + e.what()));
  }
  if (!ok) {
    core::Error err = b.err();
    return core::Fail(err ? err : UnexpectedEnd(text.size()));
  }
  return std::move(b.root());
}

}  // namespace json
