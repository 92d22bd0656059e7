/*
 * Checks the log entry format end to end: headers, whole entries with their CRC-32C, encryption of
 * key and value, and the search for an entry in raw bytes. BuildLog encodes entries back to back
 * into a file image and records where each starts and ends; tests keep or damage that image,
 * ReadAll walks it until a read fails, and ExpectSameEntries compares the result with the expected
 * prefix. An encrypted entry must be read at the offset it was encoded for, because its IV is
 * derived from that offset. The random tests use fixed seeds, so their data repeats from run to
 * run.
 */
#include "ketradb/base/log_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/base/bytes.h"
#include "ketradb/base/cipher.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/base/varint.h"

namespace ketradb {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFirstOffset = 20;  // log files start with a 20-byte file header

// A log file image: a 20-byte file header, entries back to back, then the 22 zero bytes the
// writer leaves after the last entry.
struct LogImage {
  Bytes data;
  std::vector<Entry> entries;  // with offset set
  std::vector<uint32_t> ends;  // end offset of each entry
};

// Encodes the entries in order, each at the offset where the previous one ended. Takes a copy of
// each entry in the loop because the offset is set on it before it is kept for comparison.
LogImage BuildLog(const std::vector<Entry>& entries, const KVCipher& cipher = {}) {
  LogImage img;
  std::string buf(kFirstOffset, '\x5A');
  for (Entry e : entries) {
    // Must be read before the append: the buffer's current size is where this entry will start,
    // and the cipher gets the same offset.
    e.offset = uint32_t(buf.size());
    auto len = EncodeLogEntry(&buf, e, e.offset, cipher);
    EXPECT_TRUE(len.has_value());
    img.entries.push_back(e);
    img.ends.push_back(uint32_t(buf.size()));
  }
  // A zero header has a key length of 0, which no entry may have, so a walk stops here with
  // ErrTruncate.
  buf.append(kMaxHeaderSize, '\0');
  img.data.assign(buf.begin(), buf.end());
  return img;
}

struct ReadResult {
  std::vector<Entry> entries;
  core::Error end;  // the outcome that stopped the walk
  uint32_t end_offset = 0;
};

// Walks the log from its first entry the way the log iterator does.
ReadResult ReadAll(std::span<const uint8_t> data, const KVCipher& cipher = {}) {
  ReadResult out;
  LogEntryReader reader(data, cipher);
  uint32_t offset = kFirstOffset;
  for (;;) {
    auto e = reader.Read(offset);
    if (!e) {
      // Any failure stops the walk, a cipher error as well as a truncated log, so callers check
      // `end` to tell them apart.
      out.end = e.error();
      break;
    }
    EXPECT_EQ(e->offset, offset);
    EXPECT_LE(size_t(offset) + e->Len(), data.size());
    out.entries.push_back(e->ToEntry());
    // Len() covers header, key, value and checksum, so the sum is the start of the next entry.
    // When a read fails the offset stays at the end of the last good entry.
    offset += e->Len();
  }
  out.end_offset = offset;
  return out;
}

// Checks that `got` is exactly the first `n` entries of `want`, which may be longer. The size
// assertion returns from this helper before the loop can index past `got`, but the calling test
// carries on.
void ExpectSameEntries(const std::vector<Entry>& got, const std::vector<Entry>& want, size_t n) {
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i].Key, want[i].Key) << i;
    EXPECT_EQ(got[i].Value, want[i].Value) << i;
    EXPECT_EQ(got[i].meta, want[i].meta) << i;
    EXPECT_EQ(got[i].UserMeta, want[i].UserMeta) << i;
    EXPECT_EQ(got[i].ExpiresAt, want[i].ExpiresAt) << i;
    EXPECT_EQ(got[i].offset, want[i].offset) << i;
  }
}

// Keys are 1 to 12 letters plus a timestamp of 0 to 999. About a third of the entries get a random
// 64-bit expiry and the others 0, so the expiry varint varies in length.
std::vector<Entry> RandomEntries(std::mt19937_64& rng, size_t n) {
  std::vector<Entry> out;
  for (size_t i = 0; i < n; ++i) {
    Entry e;
    std::string user(1 + rng() % 12, '\0');
    for (char& c : user) c = char('a' + rng() % 26);
    e.Key = KeyWithTs(user, rng() % 1000);
    // A quarter of the values have 200 to 499 bytes and need a two-byte length varint; the rest
    // have 0 to 19 bytes, so empty values occur too.
    e.Value.assign(rng() % 4 == 0 ? 200 + rng() % 300 : rng() % 20, '\0');
    for (char& c : e.Value) c = char(rng());
    e.meta = uint8_t(rng() % 2 ? 0 : kMetaTxnMember);
    e.UserMeta = uint8_t(rng());
    e.ExpiresAt = rng() % 3 == 0 ? rng() : 0;
    out.push_back(std::move(e));
  }
  return out;
}

TEST(EntryHeaderTest, DocumentedExampleIsSixBytes) {
  const EntryHeader h{.klen = 13, .vlen = 200};
  uint8_t buf[kMaxHeaderSize];
  ASSERT_EQ(h.Encode(buf), 6u);
  // The value length 200 is 1 * 128 + 72: the low seven bits 0x48 with the continuation bit give
  // 0xC8, then 0x01 follows. The other two lengths fit one byte each.
  const Bytes want = {0x00, 0x00, 0x0D, 0xC8, 0x01, 0x00};
  EXPECT_EQ(Bytes(buf, buf + 6), want);

  EntryHeader got;
  ASSERT_EQ(got.Decode(want), 6u);
  EXPECT_EQ(got, h);

  // DecodeFrom feeds exactly the header bytes into the running checksum.
  Bytes with_tail = want;
  with_tail.insert(with_tail.end(), {1, 2, 3});
  HashReader r(with_tail, 0);
  EntryHeader from;
  auto n = from.DecodeFrom(r);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(r.Pos(), 6u);
  EXPECT_EQ(from, h);
  EXPECT_EQ(r.Sum32(), CRC32C(want));
}

TEST(EntryHeaderTest, ShortestHeaderIsFiveBytes) {
  // klen 1 (no entry has an empty key), vlen 0, expiresAt 0: one byte per varint.
  const EntryHeader h{.klen = 1, .vlen = 0, .meta = 0x40, .userMeta = 0x11};
  uint8_t buf[kMaxHeaderSize];
  ASSERT_EQ(h.Encode(buf), 5u);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{0x40, 0x11, 0x01, 0x00, 0x00}));
  const Entry e{.Key = "k", .Value = ""};
  std::string enc;
  auto len = EncodeLogEntry(&enc, e, kFirstOffset);
  ASSERT_TRUE(len.has_value());
  // Header 5, key 1, value 0 and checksum 4 make 10 bytes.
  EXPECT_EQ(*len, 5u + 1 + 0 + 4);
}

// The example entry of FORMATS.md, byte for byte: the first entry of an unencrypted file.
TEST(LogEntryTest, DocumentedExampleEntry) {
  const Entry e{.Key = KeyWithTs("swap/1", 5),
                .Value = "hello",
                .ExpiresAt = 300,
                .UserMeta = 0x11,
                .meta = kMetaTxnMember};
  std::string file(kFirstOffset, '\0');
  auto len = EncodeLogEntry(&file, e, kFirstOffset);
  ASSERT_TRUE(len.has_value());
  // The key length is 0x0E because the six letters are followed by an eight-byte timestamp, stored
  // big-endian as the maximum minus 5, hence the final 0xFA. The expiry 300 is 2 * 128 + 44,
  // giving 0xAC 0x02. In total 6 + 14 + 5 + 4 = 29 bytes, so the entry ends at 49.
  const Bytes want = {0x40, 0x11, 0x0E, 0x05, 0xAC, 0x02,                    // header
                      0x73, 0x77, 0x61, 0x70, 0x2F, 0x31, 0xFF, 0xFF, 0xFF,  // key
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFA,                          //
                      0x68, 0x65, 0x6C, 0x6C, 0x6F,                          // value
                      0xBA, 0x92, 0x1A, 0xD7};                               // CRC-32C
  EXPECT_EQ(Bytes(file.begin() + kFirstOffset, file.end()), want);
  EXPECT_EQ(kFirstOffset + *len, 49u);
  LogEntryReader reader(AsBytes(file));
  auto got = reader.Read(kFirstOffset);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Value, "hello");
}

// Two meta bytes, five bytes for each 32-bit length and ten for the 64-bit expiry add up to 22,
// which is what kMaxHeaderSize has to hold.
TEST(EntryHeaderTest, LargestHeaderIs22Bytes) {
  const EntryHeader h{.klen = ~0u, .vlen = ~0u, .expiresAt = ~0ull, .meta = 0xFF, .userMeta = 7};
  uint8_t buf[kMaxHeaderSize];
  ASSERT_EQ(h.Encode(buf), kMaxHeaderSize);
  EntryHeader got;
  EXPECT_EQ(got.Decode(Bytes(buf, buf + kMaxHeaderSize)), kMaxHeaderSize);
  EXPECT_EQ(got, h);
}

TEST(EntryHeaderTest, MalformedOrShortHeadersAreRefused) {
  // In the klen case the fifth byte 0x10 is shifted by 28 bits and gives 2^32, one more than 32
  // bits hold. The padded case spells klen 1 in six bytes, vlen 1 in five and expiry 0 in ten, so
  // 2 + 6 + 5 + 10 = 23. The last case has an expiry of eleven bytes.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"meta only", {0x00}},
      {"no vlen", {0x00, 0x00, 0x0D}},
      {"no expiry", {0x00, 0x00, 0x0D, 0xC8, 0x01}},
      {"expiry cut short", {0x00, 0x00, 0x0D, 0x01, 0x80}},
      {"klen above u32", {0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 0x00}},
      {"vlen above u32", {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00}},
      {"padded varints: 23 bytes, longer than any written header",
       {0x00, 0x00, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x81, 0x80, 0x80, 0x80,
        0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"varint over 10 bytes",
       {0x00, 0x00, 0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
  };
  for (const Case& c : cases) {
    EntryHeader h;
    // Decode reports refusal by returning 0, which no valid header can have as its length;
    // DecodeFrom reports the same inputs as ErrTruncate.
    EXPECT_EQ(h.Decode(c.bytes), 0u) << c.name;
    HashReader r(c.bytes, 0);
    auto n = h.DecodeFrom(r);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_TRUE(n.error().Is(ErrTruncate)) << c.name;
  }
}

TEST(LogEntryTest, EncodedLayoutAndReadBack) {
  const Entry e{.Key = KeyWithTs("swap/1", 5),
                .Value = "hello",
                .ExpiresAt = 300,
                .UserMeta = 0x11,
                .meta = kMetaTxnMember};
  std::string buf = "xx";  // appends after existing bytes
  auto len = EncodeLogEntry(&buf, e, 2);
  ASSERT_TRUE(len.has_value());
  // header: meta, userMeta, klen 14, vlen 5, expiresAt 300 (AC 02)
  const std::string header("\x40\x11\x0E\x05\xAC\x02", 6);
  EXPECT_EQ(*len, 6 + 14 + 5 + 4);
  ASSERT_EQ(buf.size(), 2 + *len);
  // The entry starts at 2, so the key is at 2 + 6 = 8, the value at 8 + 14 = 22 and the checksum
  // at 22 + 5 = 27. The checksum covers the 25 bytes from 2 to 26 and not the bytes that were in
  // the buffer before.
  EXPECT_EQ(buf.substr(2, 6), header);
  EXPECT_EQ(buf.substr(8, 14), e.Key);
  EXPECT_EQ(buf.substr(22, 5), "hello");
  const uint32_t crc = CRC32C(AsBytes(std::string_view(buf).substr(2, 25)));
  EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(buf.data()) + 27), crc);

  LogEntryReader reader(AsBytes(buf));
  auto got = reader.Read(2);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Key, e.Key);
  EXPECT_EQ(got->Value, "hello");
  EXPECT_EQ(got->ExpiresAt, 300u);
  EXPECT_EQ(got->UserMeta, 0x11);
  EXPECT_EQ(got->meta, kMetaTxnMember);
  EXPECT_EQ(got->offset, 2u);
  EXPECT_EQ(got->hlen, 6);
  EXPECT_EQ(got->Len(), *len);
  EXPECT_EQ(got->Key.data(), buf.data() + 8);  // unencrypted: a view into the file bytes
}

// Encoding straight into a caller's buffer gives the bytes of the appending encoder, writes
// exactly LogEntrySize bytes and nothing past them.
TEST(LogEntryTest, EncodeIntoABufferMatchesTheAppendingEncoder) {
  std::mt19937_64 rng(15);
  const std::array<uint8_t, kBaseIVSize> iv = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
  const KVCipher cipher = *NewLogCipher(Bytes(24, 0x24), iv);
  for (const Entry& e : RandomEntries(rng, 200)) {
    // The null pointer stands for the unencrypted case, so each entry is encoded both ways.
    for (const KVCipher* c : {static_cast<const KVCipher*>(nullptr), &cipher}) {
      // The conditional yields a temporary, a copy when there is a cipher, and binding it to the
      // reference keeps it alive for the loop body.
      const KVCipher& use = c ? *c : KVCipher();
      const uint32_t offset = 20 + uint32_t(rng() % 100000);
      std::string appended;
      auto want = EncodeLogEntry(&appended, e, offset, use);
      ASSERT_TRUE(want.has_value());
      const uint32_t size = LogEntrySize(e.Key.size(), e.Value.size(), e.ExpiresAt);
      ASSERT_EQ(size, *want);
      // The eight extra 0xEE bytes lie outside the span handed to the encoder, so a write past the
      // entry shows up as a changed guard byte.
      Bytes mapping(size + 8, 0xEE);
      auto got = EncodeLogEntryTo(std::span(mapping).first(size), e, offset, use);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, size);
      EXPECT_EQ(AsChars(std::span(mapping).first(size)), appended);
      EXPECT_EQ(Bytes(mapping.begin() + size, mapping.end()), Bytes(8, 0xEE));  // untouched
    }
  }
}

// When the cipher fails, the whole range the entry would have taken is zeroed. Here that is 5 + 14
// + 15 + 4 = 38 bytes, and the other 62 bytes of the buffer keep their 0xEE.
TEST(LogEntryTest, CipherFailureLeavesNoPlaintextInTheBuffer) {
  const KVCipher failing = [](std::span<const uint8_t>, uint32_t, uint8_t*) {
    return core::New("no key");
  };
  const Entry e{.Key = KeyWithTs("secret", 1), .Value = "plaintext value"};
  Bytes mapping(100, 0xEE);
  auto got = EncodeLogEntryTo(mapping, e, 20, failing);
  ASSERT_FALSE(got.has_value());
  const uint32_t size = LogEntrySize(e.Key.size(), e.Value.size(), 0);
  EXPECT_EQ(Bytes(mapping.begin(), mapping.begin() + size), Bytes(size, 0));
  EXPECT_EQ(Bytes(mapping.begin() + size, mapping.end()), Bytes(100 - size, 0xEE));
}

TEST(LogEntryTest, ZeroFillAfterTheLastEntry) {
  Bytes file(100, 0xEE);
  ZeroFillLogTail(file, 20);
  // The fill is one maximum header long, 22 bytes, so it covers offsets 20 to 41 and leaves 42
  // alone.
  EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 42), Bytes(22, 0));
  EXPECT_EQ(file[19], 0xEE);
  EXPECT_EQ(file[42], 0xEE);
  ZeroFillLogTail(file, 90);  // as far as the file reaches
  EXPECT_EQ(Bytes(file.begin() + 90, file.end()), Bytes(10, 0));
  EXPECT_EQ(file[89], 0xEE);
  ZeroFillLogTail(file, 100);  // at or past the end: nothing
  ZeroFillLogTail(file, 1000);
  // After an entry, a reader meets the zero header even over older bytes.
  Bytes log(200, 0xAB);
  // The span starts at the entry's place, but the file offset is still passed separately, since
  // the encoder can't derive it from the span.
  auto n = EncodeLogEntryTo(std::span(log).subspan(kFirstOffset), KeyWithTs("k", 1), "v", 0, 0, 0,
                            kFirstOffset);
  ASSERT_TRUE(n.has_value());
  ZeroFillLogTail(log, kFirstOffset + *n);
  const ReadResult r = ReadAll(log);
  EXPECT_EQ(r.entries.size(), 1u);
  EXPECT_TRUE(r.end.Is(ErrTruncate));
}

TEST(LogEntryTest, TransactionEndMarker) {
  // The commit timestamp appears twice, as the key's version and as decimal text in the value. The
  // largest timestamp needs 20 digits.
  const Entry m = TxnEndMarker(1234567);
  EXPECT_EQ(m.Key, KeyWithTs("!ketrdb!txn", 1234567));
  EXPECT_EQ(m.Value, "1234567");
  EXPECT_EQ(m.meta, kMetaTxnEnd);
  EXPECT_EQ(m.UserMeta, 0);
  EXPECT_EQ(m.ExpiresAt, 0u);
  EXPECT_EQ(TxnEndMarker(UINT64_MAX).Value, "18446744073709551615");
}

TEST(LogEntryDeathTest, TransactionEndMarkerNeedsACommitTimestamp) {
  // The threadsafe style runs the test binary again for the child process instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)TxnEndMarker(0), "Assert failed");
}

TEST(LogEntryDeathTest, EncodeIntoATooSmallBufferIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes small(10);
  // Header 5, key 3 + 8, value 1 and checksum 4 make the 21 bytes named in the message.
  EXPECT_DEATH((void)EncodeLogEntryTo(small, KeyWithTs("key", 1), "v", 0, 0, 0, 20),
               "log entry of 21 bytes does not fit 10 bytes");
}

TEST(LogEntryTest, WholeLogReadsBackAndEndsAtTheZeroHeader) {
  std::mt19937_64 rng(8);
  const LogImage img = BuildLog(RandomEntries(rng, 50));
  const ReadResult r = ReadAll(img.data);
  ExpectSameEntries(r.entries, img.entries, 50);
  EXPECT_TRUE(r.end.Is(ErrTruncate)) << r.end.Message();
  // The walk must stop exactly at the end of the last entry, without counting any of the zero tail
  // as data.
  EXPECT_EQ(r.end_offset, img.ends.back());
}

TEST(LogEntryTest, EndOfValidData) {
  std::mt19937_64 rng(9);
  const LogImage img = BuildLog(RandomEntries(rng, 3));
  const uint32_t second = img.entries[1].offset;
  // `delivered` is the number of entries that must survive the damage. The last four bytes of an
  // entry are its checksum, so `ends[1] - 1` is the final checksum byte and `ends[1] - 5` the last
  // byte before the checksum.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    size_t delivered;
  } cases[] = {
      {"intact", [](Bytes&) {}, 3},
      {"no zero tail: file ends after the last entry", [&](Bytes& d) { d.resize(img.ends.back()); },
       3},
      {"zero header in place of the second entry",
       [&](Bytes& d) { std::fill(d.begin() + second, d.end(), 0); }, 1},
      {"file ends inside the second entry's header", [&](Bytes& d) { d.resize(second + 2); }, 1},
      {"second entry's lengths reach past the end of the file",
       [&](Bytes& d) { d.resize(img.ends[1] - 1); }, 1},
      {"stored checksum of the second entry off by one bit",
       [&](Bytes& d) { d[img.ends[1] - 1] ^= 0x01; }, 1},
      {"a value byte of the second entry changed", [&](Bytes& d) { d[img.ends[1] - 5] ^= 0x80; },
       1},
  };
  for (const Case& c : cases) {
    Bytes d = img.data;
    c.damage(d);
    const ReadResult r = ReadAll(d);
    ExpectSameEntries(r.entries, img.entries, c.delivered);
    EXPECT_TRUE(r.end.Is(ErrTruncate)) << c.name << ": " << r.end.Message();
    // With one entry delivered the walk ends at `ends[0]`; the zero case is split off because
    // there is no entry before it to index.
    EXPECT_EQ(r.end_offset, c.delivered == 0 ? kFirstOffset : img.ends[c.delivered - 1]) << c.name;
  }
}

TEST(LogEntryTest, EveryFlippedChecksumBitEndsTheLog) {
  const LogImage img = BuildLog({Entry{.Key = KeyWithTs("a", 1), .Value = "v1"},
                                 Entry{.Key = KeyWithTs("b", 2), .Value = "v2"}});
  for (int bit = 0; bit < 32; ++bit) {
    Bytes d = img.data;
    // The upper part of `bit` selects one of the four checksum bytes and the lower three bits the
    // position in it: bit 13 flips 0x20 in the second byte.
    d[img.ends[0] - 4 + bit / 8] ^= uint8_t(1 << (bit % 8));
    const ReadResult r = ReadAll(d);
    // Nothing is delivered although the second entry is undamaged, because reading ends at the
    // first bad entry and does not skip over it.
    EXPECT_TRUE(r.entries.empty()) << bit;
    EXPECT_TRUE(r.end.Is(ErrTruncate)) << bit << ": " << r.end.Message();
  }
}

TEST(LogEntryTest, KeyLengthLimit) {
  // A key of 65536 bytes is readable; a header announcing 65537 ends the log even when its
  // checksum is right.
  const std::string max_key(kMaxLogKeyLen, 'k');
  std::string buf;
  ASSERT_TRUE(EncodeLogEntry(&buf, max_key, "v", 0, 0, 0, 0).has_value());
  LogEntryReader ok_reader(AsBytes(buf));
  ASSERT_TRUE(ok_reader.Read(0).has_value());

  const std::string long_key(kMaxLogKeyLen + 1, 'k');
  std::string raw;
  uint8_t h[kMaxHeaderSize];
  // The header is built by hand so that the length limit alone can refuse the entry. Encode fills
  // `h` while the arguments are evaluated, before append copies from it.
  raw.append(reinterpret_cast<const char*>(h),
             EntryHeader{.klen = uint32_t(long_key.size()), .vlen = 1}.Encode(h));
  raw += long_key + "v";
  uint8_t sum[4];
  StoreBE32(sum, CRC32C(AsBytes(raw)));
  raw.append(reinterpret_cast<const char*>(sum), 4);
  LogEntryReader reader(AsBytes(raw));
  auto got = reader.Read(0);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrTruncate));
}

TEST(LogEntryTest, ReadPastTheEndIsEndOfData) {
  const Bytes d(30, 0);
  LogEntryReader reader(d);
  // Covers the offset equal to the size, the one after it, and the largest 32-bit offset, where
  // adding even 1 in 32 bits would wrap to 0.
  for (uint32_t off : {30u, 31u, 0xFFFFFFFFu}) {
    auto got = reader.Read(off);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrTruncate));
  }
}

// Each test gets a fresh fixture with a 32-byte data key and the cipher made from it.
class EncryptedLogTest : public ::testing::Test {
 protected:
  static constexpr std::array<uint8_t, kBaseIVSize> kBaseIV = {1, 2, 3, 4,  5,  6,
                                                               7, 8, 9, 10, 11, 12};
  std::vector<uint8_t> key_ = std::vector<uint8_t>(32, 0x42);
  // Declared after `key_` because members are initialised in declaration order and the cipher is
  // made from the key.
  KVCipher cipher_ = *NewLogCipher(key_, kBaseIV);
};

TEST_F(EncryptedLogTest, KeyAndValueEncryptedWithTheOffsetIV) {
  const Entry e{.Key = KeyWithTs("secret-key", 9), .Value = "secret value", .meta = 0};
  std::string plain, enc;
  ASSERT_TRUE(EncodeLogEntry(&plain, e, 100).has_value());
  auto len = EncodeLogEntry(&enc, e, 100, cipher_);
  ASSERT_TRUE(len.has_value());
  // CTR mode adds no padding, so encryption leaves the entry's size unchanged.
  ASSERT_EQ(enc.size(), plain.size());
  // Two meta bytes, then one byte each for key length 18, value length 12 and expiry 0.
  const size_t hlen = 2 + 1 + 1 + 1;
  EXPECT_EQ(enc.substr(0, hlen), plain.substr(0, hlen));  // header in the clear
  EXPECT_EQ(enc.find("secret"), std::string::npos);

  // The stored bytes are AES-CTR of key+value with IV = base IV ++ big-endian offset.
  const auto iv = EntryIV(kBaseIV, 100);
  EXPECT_EQ(Bytes(iv.begin(), iv.end()),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 100}));
  const size_t kvlen = e.Key.size() + e.Value.size();
  Bytes kv(kvlen);
  // CTR mode XORs a key stream, so applying it again to the stored bytes gives back the plaintext.
  ASSERT_TRUE(XORBlock(kv, AsBytes(enc).subspan(hlen, kvlen), key_, iv).ok());
  EXPECT_EQ(AsChars(kv), e.Key + e.Value);
  // The checksum covers the stored (encrypted) bytes.
  EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(enc.data()) + hlen + kvlen),
            CRC32C(AsBytes(enc).first(hlen + kvlen)));

  // The same entry at another offset encrypts differently.
  std::string other;
  ASSERT_TRUE(EncodeLogEntry(&other, e, 101, cipher_).has_value());
  EXPECT_NE(other.substr(hlen, kvlen), enc.substr(hlen, kvlen));
}

TEST_F(EncryptedLogTest, WholeLogReadsBack) {
  std::mt19937_64 rng(10);
  const LogImage img = BuildLog(RandomEntries(rng, 30), cipher_);
  const ReadResult r = ReadAll(img.data, cipher_);
  ExpectSameEntries(r.entries, img.entries, 30);
  EXPECT_TRUE(r.end.Is(ErrTruncate));
  // Without the key the entries are intact (the checksum is over the stored bytes) but unreadable.
  const ReadResult raw = ReadAll(img.data);
  // The lengths sit in the unencrypted header, so a walk without the key still finds the
  // boundaries of all 30 entries.
  ASSERT_EQ(raw.entries.size(), 30u);
  EXPECT_NE(raw.entries[0].Key, img.entries[0].Key);
}

TEST_F(EncryptedLogTest, CipherErrorsAreReturnedNotTreatedAsEndOfLog) {
  const core::Error boom = core::New("cipher broke");
  const KVCipher failing = [&](std::span<const uint8_t>, uint32_t, uint8_t*) { return boom; };
  // The log is written with the working cipher, so its checksum is right and the read gets as far
  // as the failing hook.
  const LogImage img = BuildLog({Entry{.Key = KeyWithTs("a", 1), .Value = "v"}}, cipher_);
  LogEntryReader reader(img.data, failing);
  auto got = reader.Read(kFirstOffset);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), boom);

  std::string buf = "keep";
  auto enc = EncodeLogEntry(&buf, KeyWithTs("a", 1), "v", 0, 0, 0, 0, failing);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error(), boom);
  // A failed append must leave the caller's buffer as it was, with no partial entry behind the
  // existing bytes.
  EXPECT_EQ(buf, "keep");
}

TEST_F(EncryptedLogTest, OneHookServesSeveralThreadsAtOnce) {
  // Value-log reads decrypt concurrently through the same file's hook.
  const Bytes src(300, 0x33);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 300; ++i) {
        // Gives each thread its own range of offsets: thread 2 at step 5 uses 200005. Threads
        // therefore ask the shared hook for different IVs at the same time.
        const uint32_t offset = uint32_t(t) * 100000 + i;
        Bytes got(src.size()), want(src.size());
        // An error converts to true, so a failure on either side counts as wrong, and the buffers
        // are compared only once both are filled.
        if (cipher_(src, offset, got.data()) ||
            XORBlock(want, src, key_, EntryIV(kBaseIV, offset)) || got != want) {
          ++wrong;
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must finish before the count is
  // read and the scope ends.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// One caller-owned buffer serves many reads: the decrypted views of earlier entries stay valid
// until the buffer is cleared (a replay keeps a pending transaction's entries this way).
TEST_F(EncryptedLogTest, DecryptedViewsLiveAsLongAsTheCallersBuffer) {
  std::mt19937_64 rng(14);
  const LogImage img = BuildLog(RandomEntries(rng, 60), cipher_);
  LogEntryReader reader(img.data, cipher_);
  LogEntryBuffer plain;
  std::vector<EntryView> views;
  for (const Entry& e : img.entries) {
    auto got = reader.Read(e.offset, plain);
    ASSERT_TRUE(got.has_value());
    views.push_back(*got);
  }
  // Compares only after the last read, so an earlier view that a later read had moved or
  // overwritten would be caught here.
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].Key, img.entries[i].Key) << i;
    EXPECT_EQ(views[i].Value, img.entries[i].Value) << i;
  }
  // Unencrypted files hand out views into the file bytes and leave the buffer alone.
  const LogImage flat = BuildLog(RandomEntries(rng, 3));
  LogEntryReader plain_reader(flat.data);
  auto got = plain_reader.Read(flat.entries[0].offset, plain);
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(got->Key.data(), reinterpret_cast<const char*>(flat.data.data()));
  EXPECT_LT(got->Key.data(), reinterpret_cast<const char*>(flat.data.data() + flat.data.size()));
}

TEST(LogEntryBufferTest, MemoryStaysInPlaceUntilClear) {
  LogEntryBuffer buf;
  std::vector<std::pair<uint8_t*, size_t>> got;
  // Mixes small requests with one of a full block and one of 5242880 bytes. Each region is filled
  // with the low byte of its size, 0x0A for the first, and checked after all the allocations.
  for (size_t n : {size_t{10}, LogEntryBuffer::kBlockSize, size_t{3}, size_t{5} << 20, size_t{1}}) {
    uint8_t* p = buf.Allocate(n);
    std::fill(p, p + n, uint8_t(n));
    got.emplace_back(p, n);
  }
  for (const auto& [p, n] : got) {
    EXPECT_TRUE(std::all_of(p, p + n, [n](uint8_t b) { return b == uint8_t(n); })) << n;
  }
  buf.Clear();
  uint8_t* again = buf.Allocate(100);  // reuses the kept block
  std::fill(again, again + 100, 1);
}

TEST(FindLogEntryTest, FindsTheFirstWholeEntryAfterZerosAndGarbage) {
  std::string buf(1000, '\0');
  buf[500] = '\x07';  // garbage that is no entry
  buf[501] = '\x81';
  const uint32_t at = 777;
  // Cuts the zeros back to 777 bytes so that the entry is appended exactly at `at`, behind the
  // garbage at 500.
  buf.resize(at);
  ASSERT_TRUE(EncodeLogEntry(&buf, KeyWithTs("k", 1), "value", 0, 0, 0, at).has_value());
  const uint32_t len = uint32_t(buf.size() - at);
  buf.append(5000, '\0');
  const auto d = AsBytes(buf);
  // The entry has 5 + 9 + 5 + 4 = 23 bytes. Probing tests a single offset and returns the length
  // or 0; finding searches forward from its start, which is included, and returns the offset or
  // -1.
  EXPECT_EQ(ProbeLogEntry(d, at), len);
  EXPECT_EQ(ProbeLogEntry(d, at + 1), 0u);
  EXPECT_EQ(ProbeLogEntry(d, 1u << 31), 0u);
  EXPECT_EQ(FindLogEntry(d, 0), at);
  EXPECT_EQ(FindLogEntry(d, at), at);
  EXPECT_EQ(FindLogEntry(d, at + 1), -1);
  EXPECT_EQ(FindLogEntry(d, d.size() + 10), -1);
  // Cut one byte short, the entry is not whole.
  EXPECT_EQ(FindLogEntry(d.first(at + len - 1), 0), -1);
}

TEST_F(EncryptedLogTest, BadDataKeyLengthIsRefused) {
  // AES takes keys of 16, 24 or 32 bytes, so 20 is refused.
  EXPECT_FALSE(NewLogCipher(Bytes(20, 1), kBaseIV).has_value());
  EXPECT_TRUE(NewLogCipher(Bytes(16, 1), kBaseIV).has_value());
}

// Property: damage of any kind (cut anywhere, any bit flipped, random garbage appended) delivers
// exactly the intact entries before the damage, in order, and then ends with ErrTruncate.
TEST(LogEntryPropertyTest, DamagedLogsDeliverTheIntactPrefix) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    const LogImage img = BuildLog(RandomEntries(rng, 1 + rng() % 8));
    Bytes d = img.data;
    size_t first_bad;  // index of the first entry that the damage touches
    switch (rng() % 3) {
      case 0: {  // cut
        // The cut can fall anywhere from the end of the file header to the full size, both
        // included.
        const size_t cut = kFirstOffset + rng() % (d.size() - kFirstOffset + 1);
        d.resize(cut);  // exact size so ASan sees reads past the end
        // An entry survives when it ends at or before the cut: with ends 50 and 90, a cut at 50
        // keeps the first entry and gives index 1.
        first_bad = 0;
        while (first_bad < img.ends.size() && img.ends[first_bad] <= cut) ++first_bad;
        break;
      }
      case 1: {  // one bit flipped inside an entry
        // The position is always inside an entry, never in the zero tail, so the search below
        // finds its entry without a bounds check.
        const size_t pos = kFirstOffset + rng() % (img.ends.back() - kFirstOffset);
        d[pos] ^= uint8_t(1 << (rng() % 8));
        first_bad = 0;
        while (img.ends[first_bad] <= pos) ++first_bad;
        break;
      }
      default: {  // garbage after the last entry instead of the zero tail
        d.resize(img.ends.back());
        const size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) d.push_back(uint8_t(rng()));
        first_bad = img.entries.size();
        break;
      }
    }
    const ReadResult r = ReadAll(d);
    ExpectSameEntries(r.entries, img.entries, first_bad);
    ASSERT_TRUE(r.end.Is(ErrTruncate)) << r.end.Message();
  }
}

// Property: random bytes at any offset never read out of bounds and end in one of the two
// outcomes a log without a data key can have; a good entry is consistent with its bytes.
TEST(LogEntryPropertyTest, RandomBytesNeverReadOutOfBounds) {
  std::mt19937_64 rng(12);
  for (int round = 0; round < 20000; ++round) {
    Bytes d(rng() % 64);
    // A quarter of the bytes are 0, and the rest are split between bytes with the continuation bit
    // set and values below 16, which favours long varints and short lengths over plain noise.
    for (auto& x : d) x = uint8_t(rng() % 4 == 0 ? 0 : rng() % 2 ? 0x80 | rng() : rng() % 16);
    LogEntryReader reader(d);
    // Reaches up to one past the end of the data, so reads at and beyond the end are covered too.
    const uint32_t off = d.empty() ? 0 : uint32_t(rng() % (d.size() + 2));
    auto got = reader.Read(off);
    if (!got) {
      ASSERT_TRUE(got.error().Is(ErrTruncate));
      continue;
    }
    // Has to come first: the subspan and the checksum load below are only valid if the entry lies
    // within the data.
    ASSERT_LE(size_t(off) + got->Len(), d.size());
    const auto body = std::span<const uint8_t>(d).subspan(off, got->Len() - 4);
    ASSERT_EQ(CRC32C(body), LoadBE32(d.data() + off + got->Len() - 4));
  }
}

// Random headers with a valid checksum: every combination of lengths either reads back the
// bytes it describes or ends the log, and never reaches past the data.
TEST(LogEntryPropertyTest, ForgedHeadersWithValidChecksums) {
  std::mt19937_64 rng(13);
  for (int round = 0; round < 5000; ++round) {
    // Three quarters of the lengths are below 40, so that a fair share of sums match a body of 0
    // to 89 bytes; the others are arbitrary 32-bit values.
    const EntryHeader h{.klen = uint32_t(rng() % 4 == 0 ? rng() : rng() % 40),
                        .vlen = uint32_t(rng() % 4 == 0 ? rng() : rng() % 40),
                        .expiresAt = rng()};
    uint8_t hb[kMaxHeaderSize];
    std::string raw(reinterpret_cast<const char*>(hb), h.Encode(hb));
    const size_t body = rng() % 90;
    for (size_t i = 0; i < body; ++i) raw.push_back(char(rng()));
    // A checksum over everything so far, so only the lengths decide.
    uint8_t sum[4];
    StoreBE32(sum, CRC32C(AsBytes(raw)));
    raw.append(reinterpret_cast<const char*>(sum), 4);
    const Bytes d(raw.begin(), raw.end());
    LogEntryReader reader(d);
    auto got = reader.Read(0);
    const size_t hlen = UvarintLen(h.klen) + UvarintLen(h.vlen) + UvarintLen(h.expiresAt) + 2;
    // The sum must equal the body exactly, since the checksum is looked for right after the value:
    // 10 + 20 reads back with a body of 30, not 31. Adding in 64 bits matters, as 10 + 0xFFFFFFFE
    // would wrap to 8 in 32 bits.
    const bool fits = h.klen != 0 && h.klen <= kMaxLogKeyLen && uint64_t{h.klen} + h.vlen == body;
    ASSERT_EQ(got.has_value(), fits) << h.klen << " " << h.vlen << " " << body;
    if (fits) {
      ASSERT_EQ(got->hlen, int(hlen));
      ASSERT_EQ(got->Len(), d.size());
    } else {
      ASSERT_TRUE(got.error().Is(ErrTruncate));
    }
  }
}

}  // namespace
}  // namespace ketradb
