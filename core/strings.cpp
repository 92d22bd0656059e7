/*
 * Implements byte-level text helpers that use no locale. Utf8SequenceLength is the one judge of
 * multi-byte text for Quote, while ExcerptUtf8 looks only for continuation bytes to find its cut.
 */
#include "core/strings.h"

#include <cstdint>

namespace core {

// REQUIRES: i < s.size(), since s[i] is read before any length check.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 could only start overlong forms, so they fall through to the final 0, as
  // do stray continuation bytes and 0xF5 and above.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"

// The limit applies to the prefix alone, so the result is three bytes longer than `cut`.
std::string CutWithEllipsis(std::string_view text, size_t cut) {
  std::string out;
  out.reserve(cut + kEllipsis.size());
  out.append(text.substr(0, cut));
  out.append(kEllipsis);
  return out;
}

}  // namespace

std::string ExcerptBytes(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return CutWithEllipsis(text, max);
}

std::string ExcerptUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // With "abc\xC3\xA9" and max 4, text[4] is a continuation byte, so the cut moves to 3 and the
  // whole letter is dropped.
  size_t cut = max;  // text[max] exists: the text is longer than max
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return CutWithEllipsis(text, cut);
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      // Only this one byte is escaped and the scan resumes at the next, so a truncated "\xE2\x80"
      // becomes \xe2\x80.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Bytes from 0x80 up were handled above, so the else branch sees printable ASCII only.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// The result is a view into the caller's bytes, so it must not outlive them.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes outside A..Z, including those of UTF-8 sequences, come back unchanged.
static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check also keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

}  // namespace core
