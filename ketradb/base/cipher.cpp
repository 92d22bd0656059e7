/*
 * Encrypts and decrypts with AES in counter mode through Crypto++, turning the library's
 * exceptions into Errors. CtrCipher keeps one key schedule and restarts the counter from the given
 * IV on each call, while XORBlock sets up a fresh cipher every time. The allocating form builds on
 * XORBlock and the free streaming form on CtrCipher. Inputs are checked before any output is
 * produced, so a refused call leaves the destination untouched.
 */
#include "ketradb/base/cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "ketradb/base/errors.h"

namespace ketradb {
namespace {

// Output chunk of XORBlockStream: bounded memory, large enough to keep the cipher busy.
constexpr size_t kStreamChunk = 32 * 1024;

core::Error CheckKey(std::span<const uint8_t> key) {
  if (!ValidAESKeyLength(key.size())) {
    return Errorf("invalid AES key length %zu (must be 16, 24 or 32 bytes)", key.size());
  }
  return {};
}

core::Error CheckIV(std::span<const uint8_t> iv) {
  if (iv.size() != kCipherIVSize) {
    return Errorf("invalid AES IV length %zu (must be %zu bytes)", iv.size(), kCipherIVSize);
  }
  return {};
}

// dst must hold src and must be src itself or lie wholly apart from it.
core::Error CheckBuffers(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  if (dst.size() < src.size()) {
    return Errorf("XOR destination of %zu bytes is shorter than the source of %zu bytes",
                  dst.size(), src.size());
  }
  // Empty input leaves here because the end-of-range arithmetic below would step back before the
  // start of the buffer.
  if (src.empty()) return {};
  const uint8_t* d = dst.data();
  const uint8_t* s = src.data();
  // Compares the last byte of each range with the first of the other; std::less orders even
  // unrelated pointers. With 16 bytes, d = s + 16 passes and d = s + 8 is refused, since output
  // written there could overwrite source bytes not yet read.
  const bool disjoint = std::less<const uint8_t*>{}(d + src.size() - 1, s) ||
                        std::less<const uint8_t*>{}(s + src.size() - 1, d);
  if (d != s && !disjoint) return Errorf("XOR destination partly overlaps the source");
  return {};
}

}  // namespace

// Defined here so that the header needs no Crypto++ types.
struct CtrCipher::Impl {
  CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption ctr;
};

CtrCipher::CtrCipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is complete, as unique_ptr needs for
// deletion. A moved-from CtrCipher has no Impl and must not be used until it is assigned again.
CtrCipher::CtrCipher(CtrCipher&&) noexcept = default;
CtrCipher& CtrCipher::operator=(CtrCipher&&) noexcept = default;
CtrCipher::~CtrCipher() = default;

core::Error CheckCipherInputs(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  if (auto err = CheckKey(key)) return err;
  return CheckIV(iv);
}

core::Result<CtrCipher> CtrCipher::New(std::span<const uint8_t> key) {
  if (auto err = CheckKey(key)) return core::Fail(err);
  try {
    auto impl = std::make_unique<Impl>();
    // The key schedule is set here; each XOR call only resets the counter block.
    const std::array<uint8_t, kCipherIVSize> zero_iv{};
    impl->ctr.SetKeyWithIV(key.data(), key.size(), zero_iv.data(), zero_iv.size());
    return CtrCipher(std::move(impl));
  } catch (const std::exception& e) {
    return core::Fail(Errorf("AES setup failed: %s", e.what()));
  }
}

core::Error CtrCipher::XOR(std::span<uint8_t> dst, std::span<const uint8_t> src,
                           std::span<const uint8_t> iv) {
  if (auto err = CheckIV(iv)) return err;
  if (auto err = CheckBuffers(dst, src)) return err;
  try {
    // Restarts the key stream, so a call does not depend on earlier ones and the same IV yields
    // the same stream. Without it, the counter would carry on from the previous call.
    impl_->ctr.Resynchronize(iv.data(), static_cast<int>(iv.size()));
    if (!src.empty()) impl_->ctr.ProcessData(dst.data(), src.data(), src.size());
  } catch (const std::exception& e) {
    return Errorf("AES-CTR failed: %s", e.what());
  }
  return {};
}

core::Error CtrCipher::XORStream(const ByteWriter& writer, std::span<const uint8_t> src,
                                 std::span<const uint8_t> iv) {
  if (auto err = CheckIV(iv)) return err;
  if (!writer) return Errorf("no writer given");
  // One buffer serves every chunk, so the writer must use or copy the bytes before it returns. For
  // empty input it has size 0, but the loop does not run and the writer is never called.
  std::vector<uint8_t> chunk(std::min(src.size(), kStreamChunk));
  try {
    impl_->ctr.Resynchronize(iv.data(), static_cast<int>(iv.size()));
    // 70000 bytes go out as 32768, 32768 and 4464.
    for (size_t off = 0; off < src.size(); off += chunk.size()) {
      const size_t n = std::min(chunk.size(), src.size() - off);
      // The counter carries on from chunk to chunk: one key stream over the whole input.
      impl_->ctr.ProcessData(chunk.data(), src.data() + off, n);
      // Chunks already handed over are not taken back, so after an error the writer's side may
      // hold a partial output.
      if (auto err = writer(std::span<const uint8_t>(chunk.data(), n))) return err;
    }
  } catch (const std::exception& e) {
    return Errorf("AES-CTR failed: %s", e.what());
  }
  return {};
}

// Suits a single use of a key, since the key schedule is computed on every call; for many IVs
// under one key, CtrCipher avoids that.
core::Error XORBlock(std::span<uint8_t> dst, std::span<const uint8_t> src,
                     std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  if (auto err = CheckCipherInputs(key, iv)) return err;
  if (auto err = CheckBuffers(dst, src)) return err;
  try {
    // A cipher on the stack: no allocation beyond Crypto++'s own key-schedule buffers.
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption ctr(key.data(), key.size(), iv.data());
    if (!src.empty()) ctr.ProcessData(dst.data(), src.data(), src.size());
  } catch (const std::exception& e) {
    return Errorf("AES-CTR failed: %s", e.what());
  }
  return {};
}

core::Result<std::vector<uint8_t>> XORBlockAllocate(std::span<const uint8_t> src,
                                                    std::span<const uint8_t> key,
                                                    std::span<const uint8_t> iv) {
  // Checked ahead of the allocation so that a bad key or IV does not cost a buffer of the source's
  // size; XORBlock then checks them again.
  if (auto err = CheckCipherInputs(key, iv)) return core::Fail(err);
  std::vector<uint8_t> out(src.size());
  if (auto err = XORBlock(out, src, key, iv)) return core::Fail(err);
  return out;
}

core::Error XORBlockStream(const ByteWriter& writer, std::span<const uint8_t> src,
                           std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  // Refuses a bad IV before the key schedule is computed, which XORStream alone would notice only
  // afterwards.
  if (auto err = CheckCipherInputs(key, iv)) return WrapText(err, "XORBlockStream");
  auto cipher = CtrCipher::New(key);
  if (!cipher) return WrapText(cipher.error(), "XORBlockStream");
  return WrapText(cipher->XORStream(writer, src, iv), "XORBlockStream");
}

}  // namespace ketradb
