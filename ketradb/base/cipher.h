#pragma once
// AES in counter mode, the engine's one block-encryption operation.
//
// Every encrypted byte the engine writes (key-registry data keys and sanity text, log-file keys and
// values, table blocks and indexes) is the plaintext XORed with the AES-CTR key stream of a key and
// a 16-byte IV. The key length selects AES-128, -192 or -256; the IV is the initial 128-bit
// counter block, incremented as one big-endian 128-bit integer per 16-byte block (carries run into
// the leading bytes). Encryption and decryption are the same operation.
//
// Errors: a key that is not 16, 24 or 32 bytes long, an IV that is not 16 bytes long, or a
// destination that is too short or partly overlaps the source is refused with an Error before any
// byte is produced. Nothing here throws.
//
// Thread safety: the free functions may be called from any thread. A `CtrCipher` holds a key
// schedule and a counter: use one instance from one thread at a time (copies are independent).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace ketradb {

// Length of an IV (one AES block).
inline constexpr size_t kCipherIVSize = 16;

// True for the AES key lengths 16, 24 and 32.
constexpr bool ValidAESKeyLength(size_t n) { return n == 16 || n == 24 || n == 32; }

// Checks a key and an IV for the operations below; the null error when both are usable.
core::Error CheckCipherInputs(std::span<const uint8_t> key, std::span<const uint8_t> iv);

// Receives output bytes in order; a non-null Error stops the stream.
using ByteWriter = std::function<core::Error(std::span<const uint8_t>)>;

// A prepared key: the key schedule is computed once and reused for every IV.
class CtrCipher {
 public:
  // Fails unless key is 16, 24 or 32 bytes long.
  static core::Result<CtrCipher> New(std::span<const uint8_t> key);

  CtrCipher(CtrCipher&&) noexcept;
  CtrCipher& operator=(CtrCipher&&) noexcept;
  ~CtrCipher();

  // dst[0, src.size()) = src XOR key stream(iv). Checked, not required: a 16-byte IV, a dst at
  // least as long as src, and a dst that is either src itself (in place) or disjoint from it.
  core::Error XOR(std::span<uint8_t> dst, std::span<const uint8_t> src,
                  std::span<const uint8_t> iv);

  // Writes src XOR key stream(iv) to `writer` in chunks of at most 32 KiB, in order. The writer's
  // errors are returned as they are.
  core::Error XORStream(const ByteWriter& writer, std::span<const uint8_t> src,
                        std::span<const uint8_t> iv);

 private:
  struct Impl;
  explicit CtrCipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// dst[0, src.size()) = src XOR the key stream of (key, iv). dst may be src itself.
core::Error XORBlock(std::span<uint8_t> dst, std::span<const uint8_t> src,
                     std::span<const uint8_t> key, std::span<const uint8_t> iv);

// A new buffer of src.size() bytes holding src XOR the key stream of (key, iv).
core::Result<std::vector<uint8_t>> XORBlockAllocate(std::span<const uint8_t> src,
                                                    std::span<const uint8_t> key,
                                                    std::span<const uint8_t> iv);

// Writes src XOR the key stream of (key, iv) to `writer` in chunks, without holding a copy of the
// whole output. The result equals XORBlockAllocate's. Every error is wrapped "XORBlockStream".
core::Error XORBlockStream(const ByteWriter& writer, std::span<const uint8_t> src,
                           std::span<const uint8_t> key, std::span<const uint8_t> iv);

}  // namespace ketradb
