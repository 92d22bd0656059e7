#pragma once
// Block compression of tables: raw Snappy blocks and single Zstandard frames (the published
// formats), by the numeric codes of options::CompressionType.
//
// Thread safety: every function may be called from any thread. Zstandard contexts are kept per
// thread; the Zstandard level is fixed for the whole process by the first compression (speed
// classes: level <= 2 fastest, 3..5 default, 6..9 better, >= 10 best).
//
// Decompression reads outside input (table files): malformed or cut-short data is an error, never
// an out-of-bounds access, and a claimed output size is never trusted beyond what the input can
// produce (Snappy expands at most 22-fold; Zstandard output grows as it is produced, up to
// `maxSize`).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"
#include "ketradb/options/codes.h"

namespace ketradb {

// "Unsupported compression type".
inline const core::Error ErrUnsupportedCompression =
    core::Error::New("Unsupported compression type");

// A heap buffer that is not zero-filled.
struct OwnedBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  std::span<const uint8_t> view() const { return {data.get(), size}; }
};

// The most bytes Compress may write for `n` input bytes (kNone: n). An unknown type gives 0.
size_t MaxCompressedLen(options::CompressionType type, size_t n);

// Compresses `src` into `dst` and returns the length written. REQUIRES: dst.size() >=
// MaxCompressedLen(type, src.size()). Fails with ErrUnsupportedCompression for an unknown type;
// a Zstandard failure is returned as an error.
core::Result<size_t> Compress(options::CompressionType type, std::span<const uint8_t> src,
                              std::span<uint8_t> dst, int zstdLevel);

// Decompresses one Snappy block or Zstandard frame. `blockSize` sizes the first Zstandard output
// buffer when the frame does not declare its content size; `maxSize` bounds the output. Errors
// are wrapped "failed to decompress".
core::Result<OwnedBytes> Decompress(options::CompressionType type, std::span<const uint8_t> src,
                                    size_t blockSize, size_t maxSize);

}  // namespace ketradb
