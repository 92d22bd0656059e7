/*
 * Escapes strings and appends JSON tokens to the caller's string, carrying the comma state from
 * call to call. A value method asks Sep() for the pending comma, appends its token and sets
 * need_comma_; Key clears it so that the value follows the colon directly. A failure does not stop
 * the output: Fail keeps the error and writing goes on, so callers must look at err() once they
 * are done.
 */
#include "internal/json/writer.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "core/number.h"
#include "core/strings.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that never need escaping in either mode are 1; the rest need a look.
constexpr std::array<bool, 256> MakeSafeTable(bool escape_html) {
  // All entries start false, so control bytes and everything from 0x80 up leave the fast path in
  // AppendString.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  if (escape_html) {
    t['<'] = false;
    t['>'] = false;
    t['&'] = false;
  }
  return t;
}
constexpr std::array<bool, 256> kSafeHTML = MakeSafeTable(true);
constexpr std::array<bool, 256> kSafePlain = MakeSafeTable(false);

// Takes the nibbles from the top down: 0x2028 gives 2, 0, 2, 8. Bits above the low 16 are dropped,
// so `code` must fit in them.
void AppendU(std::string& out, unsigned code) {
  char buf[6] = {
      '\\',           'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15],
      kHex[code & 15]};
  out.append(buf, sizeof buf);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, const Options& opts) {
  const std::array<bool, 256>& safe = opts.escape_html ? kSafeHTML : kSafePlain;
  out.push_back('"');
  // Bytes in [run, i) are accepted but not yet copied. Each escape first flushes them, then
  // restarts the run behind the bytes it replaced: for a"b the quote at 1 flushes "a" and sets run
  // to 2.
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (safe[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Zero means that no valid sequence starts here. The check for n == 3 below also keeps the
      // reads of s[i + 1] and s[i + 2] in range.
      size_t n = core::Utf8SequenceLength(s, i);
      // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals: escape them.
      if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
          (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + run, i - run);
        // The low bit of the third byte tells the two apart: A8 gives 0x2028, A9 gives 0x2029.
        AppendU(out, 0x2028 | (static_cast<uint8_t>(s[i + 2]) & 1));
        i += 3;
        run = i;
        continue;
      }
      if (n > 0) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      // Steps over one byte only, so the next one is judged afresh: C0 AF becomes two
      // replacements.
      ++i;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        AppendU(out, c);
        break;  // other control bytes, and < > & in HTML mode
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendNumber(std::string& out, double v, int bits) { core::AppendFloat(out, v, bits); }

core::Error UnsupportedFloat(double v) {
  // NaN has to be tested first: it compares false with 0 and would otherwise be reported as
  // "-Inf".
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return core::New(std::string("json: unsupported value: ") + text);
}

void Writer::Key(std::string_view key) {
  Sep();
  AppendString(*out_, key, opts_);
  out_->push_back(':');
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  Sep();
  AppendString(*out_, s, opts_);
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  Sep();
  out_->append(b ? "true" : "false");
  need_comma_ = true;
}

void Writer::Null() {
  Sep();
  out_->append("null");
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  Sep();
  core::AppendInt(*out_, v);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Sep();
  core::AppendUint(*out_, v);
  need_comma_ = true;
}

void Writer::Float(double v, int bits) {
  if (!std::isfinite(v)) {
    // No Sep() on this path, since Null() calls it; a second call would write two commas.
    Fail(UnsupportedFloat(v));
    Null();
    return;
  }
  Sep();
  core::AppendFloat(*out_, v, bits);
  need_comma_ = true;
}

void Writer::Timestamp(const core::Time& t) {
  Sep();
  out_->push_back('"');
  t.AppendRFC3339Nano(*out_);
  out_->push_back('"');
  need_comma_ = true;
}

void Writer::Raw(std::string_view json) {
  Sep();
  if (json.empty()) {
    out_->append("null");
  } else {
    out_->append(json);
  }
  need_comma_ = true;
}

void Writer::Fail(core::Error err) {
  if (!err_) err_ = std::move(err);
}

}  // namespace json
