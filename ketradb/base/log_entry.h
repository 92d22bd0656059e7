#pragma once
// One entry of the engine's append-only log files (memtable write-ahead logs and value-log files):
// its header, its encoder, and the reader that walks a log and finds where its valid data ends.
//
// Thread safety: EntryHeader and the functions are plain; a HashReader or LogEntryReader is used by
// one thread at a time. The bytes a reader reads must not change while it reads them.
//
// Layout (all of it in ketradb/FORMATS.md):
//   meta u8 | userMeta u8 | klen uvarint | vlen uvarint | expiresAt uvarint   (header, <= 22 bytes)
//   key [klen] | value [vlen]         (AES-CTR encrypted as one stream when the file has a data
//   key) checksum u32 big-endian = CRC-32C of every preceding byte of the entry as stored
//
// Reading an entry has three outcomes: a good entry; ErrTruncate (end of valid data: a zero header
// or a header with klen 0, an end of data inside the entry, klen > kMaxLogKeyLen, a malformed
// header, or a checksum mismatch); any other error (from the decrypt hook), which is returned.
// Whether an ErrTruncate ends the log (a torn tail) or is damage with whole entries after it is
// decided by the log walk (ketradb/log_iterate.h), with FindLogEntry below.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ketradb/base/checksum.h"
#include "ketradb/base/entry.h"

namespace ketradb {

// Longest header: two bytes, two u32 varints (5 bytes each) and one u64 varint (10 bytes).
inline constexpr size_t kMaxHeaderSize = 22;
// Longest key the reader accepts; a longer klen is the end of valid data.
inline constexpr uint32_t kMaxLogKeyLen = 1u << 16;
// Size of the trailing checksum.
inline constexpr size_t kLogChecksumSize = 4;
// Size of a log file's base IV.
inline constexpr size_t kBaseIVSize = 12;

// Applies a log file's AES-CTR keystream for the entry at file offset `offset` to `src` and writes
// src.size() bytes at `dst` (which may be src.data()). Encryption and decryption are the same
// operation. An empty hook means the file is not encrypted.
using KVCipher =
    std::function<core::Error(std::span<const uint8_t> src, uint32_t offset, uint8_t* dst)>;

// The 16-byte counter-mode IV of the entry at `offset`: the file's 12-byte base IV followed by
// the offset as a big-endian u32.
std::array<uint8_t, 16> EntryIV(std::span<const uint8_t, kBaseIVSize> base_iv, uint32_t offset);

// The KVCipher of a log file with data key `data_key` and base IV `base_iv`: AES-CTR with the IV
// EntryIV(base_iv, offset). The hook keeps copies of both and may be called from several threads at
// once. Fails when the key is not 16, 24 or 32 bytes long.
core::Result<KVCipher> NewLogCipher(std::span<const uint8_t> data_key,
                                    std::span<const uint8_t, kBaseIVSize> base_iv);

// A byte reader over `data` starting at a position that keeps a running CRC-32C of exactly the
// bytes it hands out.
class HashReader {
 public:
  HashReader(std::span<const uint8_t> data, size_t pos) : data_(data), pos_(pos) {}

  // Reads one byte into `*b`; false (nothing read) at the end of the data.
  bool ReadByte(uint8_t* b) {
    if (pos_ >= data_.size()) return false;
    *b = data_[pos_++];
    crc_.UpdateByte(*b);
    return true;
  }
  // Reads the next `n` bytes; false (nothing read) when fewer than `n` remain.
  bool Read(size_t n, std::span<const uint8_t>* out);

  size_t Pos() const { return pos_; }
  uint32_t Sum32() const { return crc_.Sum(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_;
  Crc32c crc_;
};

struct EntryHeader {
  uint32_t klen = 0;
  uint32_t vlen = 0;
  uint64_t expiresAt = 0;
  uint8_t meta = 0;
  uint8_t userMeta = 0;

  // Writes the header at `out` and returns the number of bytes written (5..22).
  // REQUIRES: out has room for kMaxHeaderSize bytes.
  size_t Encode(uint8_t* out) const;

  // Decodes the header at the start of `src` and returns its length, or 0 when `src` ends inside
  // it or it is malformed (a varint that does not end within 10 bytes, or klen/vlen above u32).
  size_t Decode(std::span<const uint8_t> src);

  // Reads meta and userMeta one byte each and then the three varints from `r` (which feeds its
  // running CRC-32C) and returns the number of bytes consumed. Fails with ErrTruncate when the data
  // ends inside the header or the header is malformed (as for Decode).
  core::Result<size_t> DecodeFrom(HashReader& r);

  bool operator==(const EntryHeader&) const = default;
};

// The length of the log entry for a key of `klen` and a value of `vlen` bytes expiring at
// `expires_at`: header + klen + vlen + 4. REQUIRES: klen <= kMaxLogKeyLen, vlen < 2^32 and the
// total below 2^32 (stops the process otherwise).
uint32_t LogEntrySize(size_t klen, size_t vlen, uint64_t expires_at);

// Writes the log entry for an entry at file offset `offset` straight into `dst` (for example a
// log file's mapping at its append offset) and returns its length, LogEntrySize(...): the key and
// value bytes are copied once, encrypted in place with `cipher` (IV of `offset`) and
// checksummed. A cipher error is returned; the bytes written are then zeroed again, so no
// plaintext of an encrypted file is left behind.
// REQUIRES: dst.size() >= LogEntrySize(key.size(), value.size(), expires_at); key and value do
// not overlap dst.
core::Result<uint32_t> EncodeLogEntryTo(std::span<uint8_t> dst, std::string_view key,
                                        std::string_view value, uint8_t meta, uint8_t user_meta,
                                        uint64_t expires_at, uint32_t offset,
                                        const KVCipher& cipher = {});
inline core::Result<uint32_t> EncodeLogEntryTo(std::span<uint8_t> dst, const Entry& e,
                                               uint32_t offset, const KVCipher& cipher = {}) {
  return EncodeLogEntryTo(dst, e.Key, e.Value, e.meta, e.UserMeta, e.ExpiresAt, offset, cipher);
}

// Zeroes the kMaxHeaderSize bytes of a log file's bytes `file` from `end` on (as far as the file
// reaches; nothing when end >= file.size()): the writer does this after every entry it appends
// (and after the file header), so a reader meets a zero header after the last entry even where
// the file holds older bytes.
void ZeroFillLogTail(std::span<uint8_t> file, size_t end);

// The transaction-end marker of a transaction committed at `commit_ts`: key KeyWithTs(txnKey,
// commit_ts), value the decimal digits of commit_ts, meta kMetaTxnEnd. It follows the members
// (kMetaTxnMember) of a multi-entry transaction in a memtable log and is never put into a
// memtable. REQUIRES: commit_ts != 0 (stops the process otherwise).
Entry TxnEndMarker(uint64_t commit_ts);

// Appends the log entry (header, key and value, checksum) for an entry at file offset `offset` to
// `dst` and returns its length (the bytes EncodeLogEntryTo would write). With `cipher`, key
// and value are encrypted with the IV of `offset`; a cipher error is returned (then `dst` is
// unchanged).
// REQUIRES: key.size() <= kMaxLogKeyLen, value.size() < 2^32.
core::Result<uint32_t> EncodeLogEntry(std::string* dst, std::string_view key,
                                      std::string_view value, uint8_t meta, uint8_t user_meta,
                                      uint64_t expires_at, uint32_t offset,
                                      const KVCipher& cipher = {});
inline core::Result<uint32_t> EncodeLogEntry(std::string* dst, const Entry& e, uint32_t offset,
                                             const KVCipher& cipher = {}) {
  return EncodeLogEntry(dst, e.Key, e.Value, e.meta, e.UserMeta, e.ExpiresAt, offset, cipher);
}

// Memory for the decrypted key and value bytes of log entries, kept for as long as the caller
// needs them (a replay keeps those of a pending transaction until its end marker). Memory handed
// out stays valid and in place until Clear; encrypted and plain logs are then read alike, with no
// copy per entry.
//
// Thread safety: used by one thread at a time.
class LogEntryBuffer {
 public:
  LogEntryBuffer() = default;
  LogEntryBuffer(LogEntryBuffer&&) noexcept = default;
  LogEntryBuffer& operator=(LogEntryBuffer&&) noexcept = default;

  // `n` bytes (uninitialised) that stay valid until Clear or destruction.
  uint8_t* Allocate(size_t n);
  // Forgets everything handed out. One block of at most kKeptBlockSize bytes is kept for reuse.
  void Clear() {
    if (blocks_.empty()) return;
    if (blocks_.size() == 1 && blocks_[0].size <= kKeptBlockSize) {  // the steady state
      blocks_[0].used = 0;
      return;
    }
    ClearBlocks();
  }

  static constexpr size_t kBlockSize = size_t{64} << 10;
  static constexpr size_t kKeptBlockSize = size_t{1} << 20;

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    size_t used = 0;
  };
  void ClearBlocks();
  std::vector<Block> blocks_;
};

// The length of the whole entry that starts at `offset` of `data` (a header with a key of 1 to
// kMaxLogKeyLen bytes, key, value and a matching checksum, all inside `data`), or 0 when none
// starts there. Reads no byte outside `data` and decrypts nothing (the checksum covers the stored
// bytes).
uint32_t ProbeLogEntry(std::span<const uint8_t> data, uint64_t offset);

// The offset of the first position at or after `from` where ProbeLogEntry finds an entry, or -1
// when there is none before the end of `data`. Runs of zero bytes are skipped quickly: no entry
// has a zero third byte (its key length is at least 1).
int64_t FindLogEntry(std::span<const uint8_t> data, uint64_t from);

// Reads the entries of one log file. `data` is the file's bytes (for example its mapping, or its
// valid prefix); offsets are file offsets into it.
class LogEntryReader {
 public:
  explicit LogEntryReader(std::span<const uint8_t> data, KVCipher decrypt = {})
      : data_(data), decrypt_(std::move(decrypt)) {}

  // Reads the entry at `offset` (outcomes above). The entry's Key and Value point into `data`,
  // or, when the file is encrypted, into memory taken from `plain`; either way they stay valid
  // until `plain` is cleared (and `data` unmapped). The next entry starts at offset + Len().
  core::Result<EntryView> Read(uint32_t offset, LogEntryBuffer& plain);

  // As above with this reader's own buffer: the views stay valid until the next Read.
  core::Result<EntryView> Read(uint32_t offset) {
    own_.Clear();
    return Read(offset, own_);
  }

 private:
  std::span<const uint8_t> data_;
  KVCipher decrypt_;
  LogEntryBuffer own_;
};

}  // namespace ketradb
