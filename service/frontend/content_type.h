#pragma once
// Content types of the files the web front serves: by file-name extension, else by sniffing the
// first bytes of the content.
//
// Thread safety: pure functions over immutable tables.
#include <cstddef>
#include <string_view>

namespace bridge {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLength = 512;

// The content type for the extension of `name` (the text after its last "." in the last path
// element, compared ignoring ASCII case), e.g. "app.JS" → "text/javascript; charset=utf-8".
// Empty when the extension is missing or unknown.
std::string_view TypeByExtension(std::string_view name);

// The content type of bytes that start with `head` (only the first kSniffLength bytes count):
// HTML and XML documents, common image, font, media, archive and document signatures and
// byte-order marks are recognised; other content is "text/plain; charset=utf-8" when it holds no
// binary control bytes, else "application/octet-stream". Never empty.
std::string_view DetectContentType(std::string_view head);

}  // namespace bridge
