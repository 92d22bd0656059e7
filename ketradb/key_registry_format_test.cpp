/*
 * Pins down the registry's byte format and how the parser reacts to damaged input. The encoding
 * tests compare against literal bytes, so a change of layout fails even if writer and reader
 * change together. The parser tests start from files built by SampleRegistry and then cut them,
 * append hand-made records or flip bits, checking either the exact error or which records survive.
 * MakeKey derives a key's contents from its arguments, so a test can rebuild the expected key from
 * the id alone. The last test feeds in random bytes and checks only properties that must hold for
 * any input.
 */
#include "ketradb/key_registry_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/random.h"
#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/base/cipher.h"
#include "ketradb/base/errors.h"

namespace ketradb {
namespace {

// Every field follows from the arguments: MakeKey(1, 16, 1) has Data bytes 0x01, Iv bytes 0x5B and
// CreatedAt 1700000001. The XOR keeps Iv different from Data, so mixing up the two fields would
// show.
DataKey MakeKey(uint64_t id, size_t len, uint8_t fill) {
  DataKey k;
  k.KeyId = id;
  k.Data.assign(len, fill);
  k.Iv.assign(16, static_cast<uint8_t>(fill ^ 0x5A));
  k.CreatedAt = 1700000000 + static_cast<int64_t>(id);
  return k;
}

TEST(DataKeyEncodingTest, LayoutAndRoundTrip) {
  // Eight different id bytes expose any wrong byte order, and the unequal lengths 2 and 3 expose
  // swapped fields. The encoding itself does not insist on AES sizes, so such short values are
  // allowed here.
  DataKey k = MakeKey(0x0102030405060708, 2, 0xAB);
  k.Iv = {0xC1, 0xC2, 0xC3};
  // A negative time checks that the sign survives the trip through an unsigned 64-bit value: -2 is
  // stored as FE followed by seven FF bytes.
  k.CreatedAt = -2;
  std::vector<uint8_t> enc;
  AppendDataKeyEncoding(enc, k);
  const std::vector<uint8_t> want = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // KeyId, little-endian
      0x02, 0x00, 0x00, 0x00, 0xAB, 0xAB,              // len(Data), Data
      0x03, 0x00, 0x00, 0x00, 0xC1, 0xC2, 0xC3,        // len(Iv), Iv
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // CreatedAt
  };
  EXPECT_EQ(enc, want);
  auto back = DecodeDataKey(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->KeyId, k.KeyId);
  EXPECT_EQ(back->Data, k.Data);
  EXPECT_EQ(back->Iv, k.Iv);
  EXPECT_EQ(back->CreatedAt, -2);

  // Every proper prefix is too small; lengths that announce more than is there are too.
  for (size_t n = 0; n < enc.size(); ++n) {
    // The full encoding is 29 bytes. Prefixes below 24 fail the fixed-size check, while those of
    // 24 to 28 bytes pass it and must be caught by the bounds check on a single field.
    auto r = DecodeDataKey(std::span(enc).first(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().Message(), "buffer too small for unmarshaling");
  }
  std::vector<uint8_t> huge = enc;
  // Bytes 8 to 11 follow the 8-byte id. Such a length must be rejected by comparison with what is
  // left, not by trying to read it.
  huge[8] = 0xFF, huge[9] = 0xFF, huge[10] = 0xFF, huge[11] = 0xFF;  // len(Data) = 2^32 - 1
  EXPECT_TRUE(DecodeDataKey(huge).error().Is(ErrBufferTooSmall));
  huge = enc;
  // Offset 14 is 8 for the id, 4 for the first length and 2 for Data, which makes it the low byte
  // of the Iv length.
  huge[14] = 0xFF;  // len(Iv) = 255
  EXPECT_TRUE(DecodeDataKey(huge).error().Is(ErrBufferTooSmall));
}

// The record as FORMATS.md shows it (no master key, so Data is stored as it is).
TEST(DataKeyEncodingTest, RecordMatchesTheDocumentedDump) {
  DataKey k;
  k.KeyId = 1;
  for (uint8_t i = 0; i < 16; ++i) k.Data.push_back(i);
  for (uint8_t i = 0; i < 16; ++i) k.Iv.push_back(static_cast<uint8_t>(0xA0 + i));
  k.CreatedAt = 1767225600;
  std::vector<uint8_t> rec;
  ASSERT_FALSE(AppendDataKeyRecord(rec, {}, k));
  // The first four bytes are the payload length, 0x38 = 56 = 24 + 16 + 16, followed by the
  // checksum. The last line is 1767225600, or 0x6955B900, in little-endian order.
  EXPECT_EQ(core::HexEncode(rec),
            "000000382b48a8d9"
            "0100000000000000"
            "10000000000102030405060708090a0b0c0d0e0f"
            "10000000a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
            "00b9556900000000");
  // With a master key only Data changes: it is sealed with (master key, Iv).
  const std::vector<uint8_t> master(16, 0x42);
  std::vector<uint8_t> sealed;
  ASSERT_FALSE(AppendDataKeyRecord(sealed, master, k));
  // Sealing keeps the length of Data, so both records have the same layout and can be compared
  // offset by offset.
  ASSERT_EQ(sealed.size(), rec.size());
  auto want_data = XORBlockAllocate(k.Data, master, k.Iv);
  ASSERT_TRUE(want_data.has_value());
  // Data starts at 20: 8 bytes of record header, 8 of id and 4 of length.
  EXPECT_TRUE(std::equal(want_data->begin(), want_data->end(), sealed.begin() + 20));
  // The comparison starts after Data, at 20 + 16 = 36. The checksum in bytes 4 to 7 is left out
  // because it covers the encrypted payload and so differs as well.
  EXPECT_TRUE(std::equal(sealed.begin() + 36, sealed.end(), rec.begin() + 36));
  EXPECT_EQ(k.Data[5], 5);  // the caller's key stays plaintext
}

// Builds a file with ids 1 to keys, each key filled with its own id. Without a master key the data
// keys are 16 bytes long, otherwise as long as the master key. The fixed IV makes the file
// identical on every run.
std::vector<uint8_t> SampleRegistry(const std::vector<uint8_t>& master, int keys) {
  DataKeyMap map;
  for (int i = 1; i <= keys; ++i) {
    map[i] = std::make_shared<DataKey>(
        MakeKey(static_cast<uint64_t>(i), master.empty() ? 16 : master.size(), uint8_t(i)));
  }
  const std::vector<uint8_t> iv(16, 0x77);
  auto file = BuildKeyRegistry(iv, master, map);
  EXPECT_TRUE(file.has_value());
  // EXPECT does not stop the function, so a failed build returns an empty file instead of reading
  // a missing value.
  return file.value_or(std::vector<uint8_t>{});
}

TEST(ParseKeyRegistryTest, EveryTruncationEndsInTheDocumentedOutcome) {
  for (const std::vector<uint8_t>& master :
       {std::vector<uint8_t>{}, std::vector<uint8_t>(16, 1), std::vector<uint8_t>(32, 2)}) {
    SCOPED_TRACE(master.size());
    const auto file = SampleRegistry(master, 3);
    // Record header, fixed fields, Data and Iv: 64 bytes for 16-byte keys and 80 for 32-byte keys,
    // so the files are 220 and 268 bytes long.
    const size_t record = 8 + 24 + (master.empty() ? 16 : master.size()) + 16;
    ASSERT_EQ(file.size(), 28 + 3 * record);
    for (size_t n = 0; n <= file.size(); ++n) {
      // Exactly the bytes [0, n): a copy so that AddressSanitizer sees any read past the end.
      const std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(n));
      auto r = ParseKeyRegistry(prefix, master);
      if (n < 16) {
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error().Message(),
                  "Error while reading IV for key registry. err: ErrEOF: End of file");
        continue;
      }
      if (n < 28) {
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error().Message(), "Error while reading sanity text. err: ErrEOF: End of file");
        continue;
      }
      ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
      // Integer division drops the torn record. With 64-byte records a cut at n = 100 gives (100 -
      // 28) / 64 = 1 whole record and a whole_size of 92.
      const size_t whole = (n - 28) / record;
      EXPECT_EQ(r->keys.size(), whole) << n;
      EXPECT_EQ(r->whole_size, 28 + whole * record) << n;
      // Ids run from 1 without gaps, so the largest id read equals the number of whole records.
      EXPECT_EQ(r->next_key_id, whole) << n;
      for (const auto& [id, key] : r->keys) {
        EXPECT_EQ(key->Data, MakeKey(id, key->Data.size(), uint8_t(id)).Data);  // plaintext again
      }
    }
  }
}

// A record with a correct checksum around `payload`.
std::vector<uint8_t> Record(const std::vector<uint8_t>& payload) {
  // Built by hand instead of through AppendDataKeyRecord, so that a malformed payload gets past
  // the checksum and the failure comes from a later check.
  std::vector<uint8_t> rec(8);
  StoreBE32(rec.data(), static_cast<uint32_t>(payload.size()));
  StoreBE32(rec.data() + 4, CRC32C(payload));
  rec.insert(rec.end(), payload.begin(), payload.end());
  return rec;
}

TEST(ParseKeyRegistryTest, RecordErrors) {
  const std::vector<uint8_t> master(16, 1);
  const auto good = SampleRegistry(master, 1);
  // Both payloads decode without error. The first is then rejected for its key length, the second
  // only when the 12-byte IV is used for decryption.
  std::vector<uint8_t> key_of_20, iv_of_12;
  AppendDataKeyEncoding(key_of_20, MakeKey(5, 20, 1));
  DataKey k = MakeKey(5, 16, 1);
  k.Iv.resize(12);
  AppendDataKeyEncoding(iv_of_12, k);
  std::vector<uint8_t> bad_crc = good;
  // Offset 33 lies past the 28-byte file header and the record's 4 length bytes; the payload
  // itself stays intact.
  bad_crc[28 + 5] ^= 0x80;  // a bit of the stored CRC itself

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string message;
  };
  auto with = [&](const std::vector<uint8_t>& payload) {
    // With a good record in front, the error must come from a later round of the parse loop.
    std::vector<uint8_t> file = good;  // one good record first
    const auto rec = Record(payload);
    file.insert(file.end(), rec.begin(), rec.end());
    return file;
  };
  const Case cases[] = {
      {"bad crc", bad_crc, "Error while checking checksum for data key. err: checksum mismatch"},
      {"short payload", with(std::vector<uint8_t>(10, 0)),
       "While unmarshal of datakey in keyRegistryIterator.next err: buffer too small for "
       "unmarshaling"},
      {"key of 20 bytes", with(key_of_20),
       "While unmarshal of datakey in keyRegistryIterator.next err: invalid data key length 20"},
      {"iv of 12 bytes", with(iv_of_12),
       "While decrypting datakey in keyRegistryIterator.next err: invalid AES IV length 12 (must "
       "be 16 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is left at its default, kStrict, so even a bad final record has to be
    // reported.
    auto r = ParseKeyRegistry(c.file, master);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // A zero-length record is checksummed like any other and then too small to decode.
  auto empty = with({});
  // The checksum of no bytes is 0, so this record gets as far as the decoder, which needs at least
  // 24 bytes.
  EXPECT_TRUE(ParseKeyRegistry(empty, master).error().Is(ErrBufferTooSmall));
}

TEST(ParseKeyRegistryTest, DropUnwrittenTakesOnlyTheLastRecord) {
  const std::vector<uint8_t> master(16, 1);
  const auto good = SampleRegistry(master, 1);
  // The sample holds one key, so what follows the 28-byte header is exactly one record, 64 bytes
  // here.
  const size_t record = good.size() - 28;
  auto with = [&](const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> f = good;
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };
  std::vector<uint8_t> zero_then_record(8, 0);  // a zero record with a whole record after it
  // The zero header reads as an empty record with a matching checksum, but non-zero bytes follow
  // it, so it is neither a zero-filled tail nor the last record.
  zero_then_record.insert(zero_then_record.end(), good.begin() + 28, good.end());
  std::vector<uint8_t> bad_crc_last = good;
  // Byte 38 is the third payload byte, inside the stored id. The payload would still decode, so
  // only the checksum reveals the change.
  bad_crc_last[28 + 8 + 2] ^= 1;

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool dropped;  // parses with whole_size = good.size() under kDropUnwritten
  } cases[] = {
      {"zeros", with(std::vector<uint8_t>(8 + record, 0)), true},
      {"short payload last", with(Record(std::vector<uint8_t>(10, 0))), true},
      {"zero record followed by a whole one", with(zero_then_record), false},
      {"undecodable record followed by zeros", with([] {
         // The record is intact by checksum but too short to decode. The 8 zero bytes added after
         // it mean that it no longer ends at the end of the file, so it may not be dropped.
         auto r = Record(std::vector<uint8_t>(10, 7));
         r.resize(r.size() + 8, 0);
         return r;
       }()),
       false},
      {"checksum mismatch in the last record", bad_crc_last, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto strict = ParseKeyRegistry(c.file, master);
    auto lenient = ParseKeyRegistry(c.file, master, FinalRecord::kDropUnwritten);
    if (!c.dropped) {
      EXPECT_FALSE(lenient.has_value());
      continue;
    }
    // The same bytes must fail in strict mode; otherwise the case would not show that the lenient
    // mode makes the difference.
    EXPECT_FALSE(strict.has_value());
    ASSERT_TRUE(lenient.has_value()) << lenient.error().Message();
    // The cut falls right after the good record, and the id 1 below shows that the dropped record
    // left no trace in the result.
    EXPECT_EQ(lenient->whole_size, good.size());
    EXPECT_EQ(lenient->next_key_id, 1u);
  }
}

// Whatever the bytes, the parser returns (never crashes, never reads outside them), and a success
// describes only whole records inside the input.
TEST(ParseKeyRegistryTest, RandomBytesAndMutationsNeverEscapeTheInput) {
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937_64 rng(20260101);
  // A 24-byte key covers the AES size that the truncation test leaves out.
  const std::vector<uint8_t> master(24, 3);
  const auto base = SampleRegistry(master, 4);
  const auto plain_base = SampleRegistry({}, 4);
  auto check = [&](const std::vector<uint8_t>& bytes, std::span<const uint8_t> key) {
    auto r = ParseKeyRegistry(bytes, key);
    if (r.has_value()) {
      // These bounds matter because the caller truncates the file to whole_size and appends there:
      // it must lie inside the input and never cut into the header.
      EXPECT_LE(r->whole_size, bytes.size());
      EXPECT_GE(r->whole_size, 28u);
      for (const auto& [id, k] : r->keys) {
        EXPECT_LE(id, r->next_key_id);
        EXPECT_TRUE(k->Data.size() == 16 || k->Data.size() == 24 || k->Data.size() == 32);
      }
      return;
    }
    const core::Error& e = r.error();
    // The list is meant to be complete: an error of any other kind fails the test. The two
    // prefixes stand for decode and decrypt failures that have no error value of their own in the
    // list.
    EXPECT_TRUE(e.Is(ErrEOF) || e.Is(ErrEncryptionKeyMismatch) || e.Is(ErrChecksumMismatch) ||
                e.Is(ErrBufferTooSmall) || e.Message().starts_with("While unmarshal of datakey") ||
                e.Message().starts_with("While decrypting datakey"))
        << e.Message();
  };
  for (int round = 0; round < 3000; ++round) {
    // Pure noise, behind a valid header half of the time so that the record loop is reached.
    std::vector<uint8_t> noise(rng() % 200);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    // The 28 bytes come from the unencrypted sample, so they get past the sanity check only in the
    // call without a key; with the master key the same input should end in a mismatch.
    if (round % 2 == 0) noise.insert(noise.begin(), plain_base.begin(), plain_base.begin() + 28);
    check(noise, {});
    check(noise, master);

    // A valid file with a few flipped bits, maybe cut short or extended with noise.
    std::vector<uint8_t> m = (round % 3 == 0) ? plain_base : base;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // The flips come before any cut, while m is certainly not empty; the remainder by its size
    // would otherwise divide by zero.
    for (int f = 0; f < flips; ++f) m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // The + 1 lets the new size be anything from 0 up to the full length, so both an empty and an
    // uncut file can occur.
    if (rng() % 2) m.resize(rng() % (m.size() + 1));
    if (rng() % 4 == 0) {
      // Twelve bytes are more than a record header, so after an uncut file the parser reads a
      // random length and checksum there.
      for (int i = 0; i < 12; ++i) m.push_back(static_cast<uint8_t>(rng()));
    }
    check(m, (round % 3 == 0) ? std::span<const uint8_t>() : std::span<const uint8_t>(master));
  }
}

}  // namespace
}  // namespace ketradb
