#include "log/escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/strings.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// kPlain[c]: byte c is copied as it is.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// True when every byte of `s` is copied as it is (the common case, checked 16 bytes at a time).
bool AllPlain(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; n >= 16; p += 16, n -= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so they count as "below 0x20" here.
    __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, del)));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  for (; n > 0; ++p, --n) {
    if (!kPlain[static_cast<uint8_t>(*p)]) return false;
  }
  return true;
}

// Appends `prefix` (at most one byte), `s` in double quotes and `suffix` (at most one byte) in
// one growth of `out`. REQUIRES: AllPlain(s).
void AppendPlainQuoted(std::string& out, std::string_view prefix, std::string_view s,
                       std::string_view suffix) {
  const size_t old = out.size();
  const size_t total = old + prefix.size() + s.size() + 2 + suffix.size();
  // The size is recomputed rather than taken from the callback's argument: GCC 12 passes the
  // grown capacity there, not the requested size.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    char* p = buf + old;
    if (!prefix.empty()) *p++ = prefix[0];
    *p++ = '"';
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    if (!suffix.empty()) *p = suffix[0];
    return total;
  });
}

void AppendEscapedByte(std::string& out, uint8_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, sizeof u);
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  if (AllPlain(s)) {
    AppendPlainQuoted(out, {}, s, {});
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0;
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < s.size()) {
    uint8_t c = p[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = core::Utf8SequenceLength(s, i);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    if (c >= 0x80) {
      out += "\\ufffd";
    } else {
      AppendEscapedByte(out, c);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void AppendKey(std::string& out, std::string_view key) {
  std::string_view comma = out.back() == '{' ? std::string_view() : std::string_view(",");
  if (AllPlain(key)) {
    AppendPlainQuoted(out, comma, key, ":");
    return;
  }
  out.append(comma);
  AppendQuoted(out, key);
  out += ':';
}

}  // namespace logging
