#pragma once
// The bytes of a file the web front serves: in memory (built-in files, preloaded overlay files)
// or read from an open file on demand.
//
// Thread safety: implementations are safe for concurrent reads (`ReadAt` keeps no position).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bridge {

class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual uint64_t Size() const = 0;
  // Appends the bytes [offset, offset + length) to `out`. Fails (having appended any prefix) when
  // the bytes cannot be read, e.g. a file shrank since it was opened.
  // REQUIRES: offset + length <= Size().
  virtual core::Error ReadAt(uint64_t offset, size_t length, std::string& out) const = 0;
};

class MemoryContent final : public ContentSource {
 public:
  // REQUIRES: `bytes` outlives the object.
  explicit MemoryContent(std::string_view bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  core::Error ReadAt(uint64_t offset, size_t length, std::string& out) const override {
    out.append(bytes_.substr(static_cast<size_t>(offset), length));
    return {};
  }

 private:
  std::string_view bytes_;
};

}  // namespace bridge
