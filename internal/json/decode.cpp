/*
 * Keeps a decoder's first error and field path, and converts number text for the templates in
 * decode.h. Those push a frame before reading a record's field and pop it afterwards, so an error
 * recorded in between names the current path. Later errors are dropped while decoding goes on.
 */
#include "internal/json/decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace json {

void Decoder::Mismatch(const Value& v, std::string_view type_name, bool with_number_text) {
  if (err_) return;
  TypeError e;
  e.value = std::string(v.KindName());
  if (with_number_text && v.IsNumber()) {
    // Long literals are cut so that hostile input cannot make the message huge.
    constexpr size_t kMax = 64;
    const std::string& text = v.AsNumberText();
    e.value += " ";
    // 61 bytes plus three dots make 64.
    e.value += text.size() <= kMax ? text : text.substr(0, kMax - 3) + "...";
  }
  e.field = FieldPath();
  e.type = std::string(type_name);
  std::string message = "json: cannot unmarshal " + e.value +
                        (e.field.empty() ? " into value" : " into field " + e.field) + " of type " +
                        e.type;
  err_ = core::Error::Typed(std::move(e), std::move(message));
}

void Decoder::Fail(core::Error err) {
  if (!err_) err_ = std::move(err);
}

std::string Decoder::FieldPath() const {
  if (path_.empty()) return {};
  // The innermost record is named, then the keys from the outermost in: key a, then key b of
  // record Inner, gives "Inner.a.b".
  std::string out(path_.back().record);
  for (const Frame& f : path_) {
    out.push_back('.');
    out.append(f.key);
  }
  return out;
}

namespace detail {

bool ParseIntText(std::string_view text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, *out);
  // The whole text must be consumed, so "1.0" and "1e3" stop early and fail.
  return r.ec == std::errc() && r.ptr == end;
}

bool ParseUintText(std::string_view text, uint64_t* out) {
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

bool ParseFloatText(std::string_view text, double* out, int bits) {
  const char* end = text.data() + text.size();
  std::from_chars_result r;
  float f = 0;
  if (bits == 32) {
    // Parsing straight to float avoids rounding twice, through double.
    r = std::from_chars(text.data(), end, f);
    *out = f;
  } else {
    r = std::from_chars(text.data(), end, *out);
  }
  if (r.ptr != end) return false;
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: too large fails, too small rounds to (signed) zero or a subnormal, as the
  // standard decoder does.
  std::string copy(text);
  // from_chars reports both extremes alike; here 1e999 becomes infinity and fails, while 1e-999
  // becomes 0 and passes.
  double v = bits == 32 ? static_cast<double>(std::strtof(copy.c_str(), nullptr))
                        : std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  *out = v;
  return true;
}

}  // namespace detail
}  // namespace json
