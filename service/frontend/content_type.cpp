/*
 * Works out a MIME type in two independent ways: from a file name's extension, or from the first
 * bytes of its content. The name lookup scans one table and returns an empty view when nothing
 * fits, so a caller can tell that the type is unknown. The content lookup tries HTML tags, then an
 * XML prolog, then byte signatures, and finally picks between plain text and generic binary, so it
 * returns a type for any input. Results are views of string literals and stay valid for the whole
 * program. Nothing here is mutable, so calls share no changing state.
 */
#include "service/frontend/content_type.h"

#include <array>
#include <cstdint>

#include "core/strings.h"

namespace bridge {
namespace {

struct ExtType {
  std::string_view ext;  // lowercase, without the dot
  std::string_view type;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kXML = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Keys are distinct, so entry order does not affect the result. The strings are separate from
// those in the signature table, and one format can get two names: "ico" gives
// image/vnd.microsoft.icon here, while icon bytes give image/x-icon there.
constexpr std::array kExtTypes = {
    ExtType{"aac", "audio/aac"},
    ExtType{"avif", "image/avif"},
    ExtType{"bmp", "image/bmp"},
    ExtType{"cjs", "text/javascript; charset=utf-8"},
    ExtType{"css", "text/css; charset=utf-8"},
    ExtType{"csv", "text/csv; charset=utf-8"},
    ExtType{"eot", "application/vnd.ms-fontobject"},
    ExtType{"gif", "image/gif"},
    ExtType{"gz", "application/gzip"},
    ExtType{"htm", kHTML},
    ExtType{"html", kHTML},
    ExtType{"ico", "image/vnd.microsoft.icon"},
    ExtType{"jpeg", "image/jpeg"},
    ExtType{"jpg", "image/jpeg"},
    ExtType{"js", "text/javascript; charset=utf-8"},
    ExtType{"json", "application/json"},
    ExtType{"map", "application/json"},
    ExtType{"md", "text/markdown; charset=utf-8"},
    ExtType{"mjs", "text/javascript; charset=utf-8"},
    ExtType{"mp3", "audio/mpeg"},
    ExtType{"mp4", "video/mp4"},
    ExtType{"oga", "audio/ogg"},
    ExtType{"ogg", "audio/ogg"},
    ExtType{"ogv", "video/ogg"},
    ExtType{"otf", "font/otf"},
    ExtType{"pdf", "application/pdf"},
    ExtType{"png", "image/png"},
    ExtType{"svg", "image/svg+xml"},
    ExtType{"ttf", "font/ttf"},
    ExtType{"txt", kText},
    ExtType{"wasm", "application/wasm"},
    ExtType{"wav", "audio/wav"},
    ExtType{"webm", "video/webm"},
    ExtType{"webmanifest", "application/manifest+json"},
    ExtType{"webp", "image/webp"},
    ExtType{"woff", "font/woff"},
    ExtType{"woff2", "font/woff2"},
    ExtType{"xml", kXML},
    ExtType{"zip", "application/zip"},
};

// A byte signature at the start of the content. `mask` (same length as `pattern`, or empty for
// all ones) selects the bits compared.
struct Signature {
  std::string_view pattern;
  // A pattern byte must be zero in every bit its mask clears, because only the data is masked
  // before the comparison; a stray set bit would make the entry unmatchable.
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix keeps embedded NUL bytes, where conversion from a plain literal would stop at the
// first one. Literals such as "\x00" "asm" are split because "a" is a hex digit and would
// otherwise be read as part of the escape.
constexpr std::array kSignatures = {
    Signature{"%PDF-"sv, {}, "application/pdf"},
    Signature{"%!PS-Adobe-"sv, {}, "application/postscript"},
    Signature{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF"sv, {}, kText},
    Signature{"GIF87a"sv, {}, "image/gif"},
    Signature{"GIF89a"sv, {}, "image/gif"},
    Signature{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Signature{"BM"sv, {}, "image/bmp"},
    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wav"},
    Signature{"\x00\x00\x00\x00"
              "ftyp"sv,
              "\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/mp4"},
    Signature{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    Signature{"OggS\x00"sv, {}, "application/ogg"},
    Signature{"ID3"sv, {}, "audio/mpeg"},
    Signature{"\x00"
              "asm"sv,
              {},
              "application/wasm"},
    Signature{"wOFF"sv, {}, "font/woff"},
    Signature{"wOF2"sv, {}, "font/woff2"},
    Signature{"OTTO"sv, {}, "font/otf"},
    Signature{"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    Signature{"PK\x03\x04"sv, {}, "application/zip"},
    Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
};

// Tags that mark an HTML document when they open it (after white space), followed by a blank or
// ">"; compared ignoring ASCII case.
constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool IsWhite(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool Matches(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    // For a RIFF file the four bytes after the tag have mask 0x00, so a data byte 0x24 becomes 0
    // and equals the pattern's 0, whatever its value.
    auto m = s.mask.empty() ? uint8_t{0xFF} : static_cast<uint8_t>(s.mask[i]);
    if ((static_cast<uint8_t>(data[i]) & m) != static_cast<uint8_t>(s.pattern[i])) return false;
  }
  return true;
}

bool StartsWithTag(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read below, so data that ends right after the tag does not
  // match.
  if (data.size() < tag.size() + 1) return false;
  if (!core::EqualFold(data.substr(0, tag.size()), tag)) return false;
  // The terminator keeps short tags from claiming longer ones: "<body>" fails against "<B" because
  // "o" follows, then matches "<BODY" with ">" next.
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Control bytes not expected in text. Tab, LF, FF, CR and ESC (0x1B) are let through, as are bytes
// from 0x80 up, so UTF-8 text is not taken for binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  // Directories are dropped first so that a dot in one is not mistaken for an extension:
  // "v1.2/readme" has none.
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  // A trailing dot counts as no extension. The last dot decides, so "a.tar.gz" looks up "gz", and
  // ".css" looks up "css".
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  std::string_view ext = name.substr(dot + 1);
  for (const ExtType& e : kExtTypes) {
    if (core::EqualFold(e.ext, ext)) return e.type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view head) {
  // Bytes past the limit have no influence, so callers may pass more than is needed.
  if (head.size() > kSniffLength) head = head.substr(0, kSniffLength);
  size_t ws = 0;
  while (ws < head.size() && IsWhite(static_cast<unsigned char>(head[ws]))) ++ws;
  // Leading white space is skipped for markup only; signatures below are compared with the
  // untrimmed head, since they must sit at offset 0.
  std::string_view text = head.substr(ws);
  for (std::string_view tag : kHTMLTags) {
    if (StartsWithTag(text, tag)) return kHTML;
  }
  if (text.starts_with("<?xml")) return kXML;
  // Must run before the binary scan: PNG and icon signatures, for example, contain control bytes
  // that would yield the generic binary type.
  for (const Signature& s : kSignatures) {
    if (Matches(head, s)) return s.type;
  }
  for (char c : head) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return kBinary;
  }
  // Empty input also ends here, as no tag or signature matches it and the scan has no bytes to
  // reject.
  return kText;
}

}  // namespace bridge
