/*
 * Compresses and decompresses byte spans, choosing the codec by a switch on the type code.
 * Compress writes into the caller's buffer, which must be sized with MaxCompressedLen first;
 * Decompress allocates its own buffer and hands over ownership. Snappy states its output length up
 * front, so one checked allocation is enough, while Zstandard output is streamed into a buffer
 * that grows towards maxSize. Zstandard calls share one context of each kind per thread and a
 * process-wide level.
 */
#include "ketradb/base/compression.h"

#include <snappy.h>
#include <zstd.h>

#include <cstring>
#include <mutex>

#include "ketradb/base/errors.h"

namespace ketradb {
namespace {

using options::CompressionType;

// The Zstandard level of the whole process: chosen once from the first caller's option.
int ProcessZstdLevel(int requested) {
  static std::once_flag once;
  static int level = 1;
  // Later calls leave the level alone: if the first request is 4, the level stays 3 even when
  // another caller asks for 10. Other threads wait here until level is written, so the read below
  // needs no lock.
  std::call_once(once, [&] {
    if (requested <= 2) {
      level = 1;  // fastest
    } else if (requested <= 5) {
      level = 3;  // default
    } else if (requested <= 9) {
      level = 7;  // better
    } else {
      level = 11;  // best
    }
  });
  return level;
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* ThreadCCtx() {
  // Created on the thread's first use and freed when the thread ends. The caller only borrows the
  // pointer, which is null if creation failed.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* ThreadDCtx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

core::Error DecompressError(const char* what) {
  return Wrapf(core::Error::New(what), "failed to decompress");
}

core::Result<OwnedBytes> SnappyDecode(std::span<const uint8_t> src, size_t maxSize) {
  size_t n = 0;
  const char* in = reinterpret_cast<const char*>(src.data());
  if (!snappy::GetUncompressedLength(in, src.size(), &n)) {
    return core::Fail(DecompressError("snappy: corrupt input"));
  }
  // A copy element of 3 input bytes yields at most 64 output bytes.
  if (n > maxSize || n > src.size() * 22 + 16) {
    // Refused before anything is allocated. 64 / 3 is about 21.3, rounded up to 22, so 6 input
    // bytes may claim at most 6 * 22 + 16 = 148.
    return core::Fail(DecompressError("snappy: decoded length too large"));
  }
  OwnedBytes out;
  out.data.reset(new uint8_t[n == 0 ? 1 : n]);
  out.size = n;
  if (!snappy::RawUncompress(in, src.size(), reinterpret_cast<char*>(out.data.get()))) {
    return core::Fail(DecompressError("snappy: corrupt input"));
  }
  return out;
}

core::Result<OwnedBytes> ZstdDecode(std::span<const uint8_t> src, size_t blockSize,
                                    size_t maxSize) {
  // With a blockSize of 4096 the first guess is 4915. A declared size of 8000 replaces it, being
  // below 8192; 300000 does not, and the buffer then doubles six times to 314560 as the data
  // arrives.
  size_t cap = size_t(double(blockSize) * 1.2);
  const unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared < 2 * uint64_t(blockSize)) {
    cap = size_t(declared);
  }
  if (cap < 64) cap = 64;
  if (cap > maxSize) cap = maxSize;
  ZSTD_DCtx* dctx = ThreadDCtx();
  if (dctx == nullptr) return core::Fail(DecompressError("zstd: out of memory"));
  // An earlier decode on this thread may have failed in mid-frame; the reset drops that state.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  OwnedBytes out;
  out.data.reset(new uint8_t[cap == 0 ? 1 : cap]);
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t produced = 0;
  for (;;) {
    if (produced == cap) {
      if (cap >= maxSize) return core::Fail(DecompressError("zstd: decoded data too large"));
      // Once cap is over half of maxSize, doubling would pass the limit: with a limit of 100, 64
      // grows to 100.
      const size_t grown = cap > maxSize / 2 ? maxSize : cap * 2;
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
      std::memcpy(bigger.get(), out.data.get(), produced);
      out.data = std::move(bigger);
      cap = grown;
    }
    ZSTD_outBuffer o{out.data.get(), cap, produced};
    const size_t before_in = in.pos;
    const size_t r = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(r)) return core::Fail(DecompressError(ZSTD_getErrorName(r)));
    const bool progressed = o.pos != produced || in.pos != before_in;
    produced = o.pos;
    if (r == 0 && in.pos == in.size) break;  // last frame complete, all input used
    // Input is used up and the output still has room, so the frame is incomplete. With a full
    // buffer the decoder may hold more output, so the loop grows it and calls again.
    if (in.pos == in.size && produced < cap) {
      return core::Fail(DecompressError("zstd: data cut short"));
    }
    if (!progressed && produced < cap) {
      return core::Fail(DecompressError("zstd: no progress"));
    }
  }
  out.size = produced;
  return out;
}

}  // namespace

size_t MaxCompressedLen(CompressionType type, size_t n) {
  switch (type) {
    case CompressionType::kNone:
      return n;
    case CompressionType::kSnappy:
      return snappy::MaxCompressedLength(n);
    case CompressionType::kZSTD:
      return ZSTD_compressBound(n);
  }
  return 0;
}

core::Result<size_t> Compress(CompressionType type, std::span<const uint8_t> src,
                              std::span<uint8_t> dst, int zstdLevel) {
  switch (type) {
    case CompressionType::kNone:
      // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
      if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
      return src.size();
    case CompressionType::kSnappy: {
      size_t n = 0;
      // Snappy is told no capacity, so this write relies on the size precondition for dst.
      snappy::RawCompress(reinterpret_cast<const char*>(src.data()), src.size(),
                          reinterpret_cast<char*>(dst.data()), &n);
      return n;
    }
    case CompressionType::kZSTD: {
      ZSTD_CCtx* cctx = ThreadCCtx();
      if (cctx == nullptr) return core::Fail(core::Error::New("zstd: out of memory"));
      const size_t r = ZSTD_compressCCtx(cctx, dst.data(), dst.size(), src.data(), src.size(),
                                         ProcessZstdLevel(zstdLevel));
      if (ZSTD_isError(r)) return core::Fail(Errorf("zstd: %s", ZSTD_getErrorName(r)));
      return r;
    }
  }
  return core::Fail(ErrUnsupportedCompression);
}

core::Result<OwnedBytes> Decompress(CompressionType type, std::span<const uint8_t> src,
                                    size_t blockSize, size_t maxSize) {
  switch (type) {
    case CompressionType::kNone: {
      OwnedBytes out;
      out.data.reset(new uint8_t[src.empty() ? 1 : src.size()]);
      out.size = src.size();
      if (!src.empty()) std::memcpy(out.data.get(), src.data(), src.size());
      return out;
    }
    case CompressionType::kSnappy:
      return SnappyDecode(src, maxSize);
    case CompressionType::kZSTD:
      return ZstdDecode(src, blockSize, maxSize);
  }
  return core::Fail(Wrapf(ErrUnsupportedCompression, "failed to decompress"));
}

}  // namespace ketradb
