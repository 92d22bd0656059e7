#pragma once
// The service's JSON writer: compact JSON appended to a std::string.
//
// Thread safety: a Writer is used by one thread at a time; the free functions are pure.
//
// Output rules (the bytes are part of the service's interface):
// - compact: no blanks, no line breaks;
// - strings: `"` and `\` escaped; \b \f \n \r \t; other bytes below 0x20 as \u00XX (lowercase
//   hex); "<", ">", "&" as \u003c \u003e \u0026 (unless Options::escape_html is false); U+2028 and
//   U+2029 as \u2028 \u2029; every byte that is not part of valid UTF-8 as \ufffd; 0x7F as is;
// - floats: the shortest text that reads back to the same value (core::AppendFloat); NaN and
//   infinities are not JSON: writing one records the error "json: unsupported value: NaN" (or
//   "+Inf", "-Inf") and writes null in its place so that the text stays well-formed.
//
// The Writer places commas itself: after a value, the next Key or value is preceded by ','.
// It does not check the nesting (Begin/End pairs, a Key before each object member): callers
// REQUIRE well-nested calls. It allocates nothing beyond the string's growth.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace json {

struct Options {
  // Write "<", ">" and "&" as \u003c, \u003e and \u0026 (the service's default). The logger's
  // fallback encoding turns this off.
  bool escape_html = true;
};

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s, const Options& opts = {});

// Appends `v` as a JSON number. REQUIRES: v is finite. `bits` is 64, or 32 for a float32 value.
void AppendNumber(std::string& out, double v, int bits = 64);

// The text of an error "json: unsupported value: NaN" for a non-finite value.
core::Error UnsupportedFloat(double v);

class Writer {
 public:
  explicit Writer(std::string& out, Options opts = {}) : out_(&out), opts_(opts) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // An object member's key; the member's value follows.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Bool(bool b);
  void Null();
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A non-finite value records the error (see above) and writes null.
  void Float(double v, int bits = 64);
  // RFC 3339 text with up to nine fractional digits, in quotes (the zero time included).
  void Timestamp(const core::Time& t);
  // Pre-encoded JSON copied as is; an empty text writes null. REQUIRES: valid JSON.
  void Raw(std::string_view json);

  // Records `err` unless an earlier error is already recorded.
  void Fail(core::Error err);
  // The first recorded error, or the null error.
  const core::Error& err() const { return err_; }

  std::string& out() { return *out_; }
  const Options& options() const { return opts_; }

 private:
  void Sep() {
    if (need_comma_) out_->push_back(',');
  }
  void Open(char c) {
    Sep();
    out_->push_back(c);
    need_comma_ = false;
  }
  void Close(char c) {
    out_->push_back(c);
    need_comma_ = true;
  }

  std::string* out_;
  Options opts_;
  bool need_comma_ = false;
  core::Error err_;
};

}  // namespace json
