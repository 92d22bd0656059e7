/*
 * Checks the manifest encoding, the rules for applying changes and the replay of whole files, all
 * in memory. Encoders are compared with byte arrays written out by hand, and valid files are then
 * cut, patched or rebuilt to reach particular replay outcomes. Record framing is the shared base:
 * a damaged payload needs a matching checksum before replay gets as far as decoding or applying
 * it. In the assertions a core::Error is true when it holds an error, while a core::Result is true
 * on success, so ASSERT_FALSE on an apply call means that it succeeded.
 */
#include "ketradb/manifest_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/key_registry_format.h"
#include "ketradb/options.h"

namespace ketradb {
namespace {

using options::CompressionType;
using ::testing::HasSubstr;

// Spells out the header without AppendManifestHeader, so replay is fed bytes that don't depend on
// the encoder. Both numbers are big-endian: magic 0x0102 becomes the bytes 01 02.
std::vector<uint8_t> Header(uint16_t magic = 0, uint16_t version = 8) {
  return {'K',
          't',
          'r',
          'a',
          uint8_t(magic >> 8),
          uint8_t(magic),
          uint8_t(version >> 8),
          uint8_t(version)};
}

// A record around an arbitrary payload.
void AppendRawRecord(std::vector<uint8_t>& out, const std::vector<uint8_t>& payload) {
  // The length and checksum always match the payload given, however malformed it is, so replay
  // gets past framing and any failure comes from decoding or applying.
  uint8_t h[8];
  StoreBE32(h, uint32_t(payload.size()));
  StoreBE32(h + 4, CRC32C(payload));
  out.insert(out.end(), h, h + 8);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Writes one record per set. An empty set still takes 12 bytes: the 8-byte record header and a
// zero count.
std::vector<uint8_t> FileOf(const std::vector<ManifestChangeSet>& sets) {
  std::vector<uint8_t> f = Header();
  for (const auto& s : sets) AppendManifestRecord(f, s);
  return f;
}

// Keeps the level as a prefix of each stored line, so comparing a line also checks that it was
// logged as a warning.
class CapturingLogger : public Logger {
 public:
  void Log(LogLevel level, std::string_view message) override {
    lines.push_back((level == LogLevel::kWarning ? "W " : "? ") + std::string(message));
  }
  std::vector<std::string> lines;
};

TEST(ManifestFormatTest, ChangeEncodingIsFixedWidthLittleEndian) {
  std::vector<uint8_t> out;
  // Every byte of the first id differs, so a swapped or truncated field would show.
  EncodeChangeSet(
      out, {newCreateChange(0x0102030405060708, 3, 9, CompressionType::kZSTD), newDeleteChange(7)});
  // The closing 20 zeros of the delete are its Level, KeyId, EncryptionAlgo and Compression (4 + 8
  // + 4 + 4). The whole set takes 4 + 2 * 36 = 76 bytes.
  const std::vector<uint8_t> want = {2,    0,    0,    0,                             // count
                                     32,   0,    0,    0,                             // size
                                     0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // Id
                                     0,    0,    0,    0,                             // Op create
                                     3,    0,    0,    0,                             // Level
                                     9,    0,    0,    0,    0,    0,    0,    0,     // KeyId
                                     0,    0,    0,    0,  // EncryptionAlgo
                                     2,    0,    0,    0,  // Compression zstd
                                     32,   0,    0,    0,  // size
                                     7,    0,    0,    0,    0,    0,    0,    0,  // Id
                                     1,    0,    0,    0,                          // Op delete
                                     0,    0,    0,    0,    0,    0,    0,    0,    0, 0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0, 0};
  EXPECT_EQ(out, want);
  auto back = DecodeChangeSet(out);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)[0], newCreateChange(0x0102030405060708, 3, 9, CompressionType::kZSTD));
  EXPECT_EQ((*back)[1], newDeleteChange(7));
}

TEST(ManifestFormatTest, RecordHeaderIsLengthAndChecksumBigEndian) {
  std::vector<uint8_t> rec;
  AppendManifestRecord(rec, {newCreateChange(7, 1, 0, CompressionType::kSnappy)});
  // The payload is a 4-byte count and one 36-byte slot, 40 bytes in all, which is the 0x28 in the
  // length field. Length and checksum are big-endian, unlike the payload.
  ASSERT_EQ(rec.size(), 8u + 40u);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + 8),
            (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x28, 0xBB, 0x17, 0x8C, 0x24}));
}

TEST(ManifestFormatTest, ChangeSizeFieldLongerIsSkippedShorterFails) {
  // Builds a payload whose declared change size and real body length are chosen separately, so the
  // two can disagree. Untouched bytes stay zero, which makes the first change a create at level 0.
  auto one = [](uint32_t size, size_t body, bool trailing_change) {
    std::vector<uint8_t> p(4 + 4 + body, 0);
    StoreLE32(p.data(), trailing_change ? 2 : 1);
    StoreLE32(p.data() + 4, size);
    StoreLE32(p.data() + 8, 42);  // Id
    if (trailing_change) {
      EncodeChangeSet(p, {newDeleteChange(5)});
      // EncodeChangeSet puts a count in front of its change. Removing those 4 bytes leaves the
      // second change's size field directly after the first body, as in a real two-change set.
      p.erase(p.begin() + 4 + 4 + long(body), p.begin() + 4 + 4 + long(body) + 4);  // its count
    }
    return p;
  };
  // The decoder must advance by the declared 40 bytes, not by 32. Advancing by 32 would take the
  // zero padding at offset 40 for the next size field and fail.
  auto forty = DecodeChangeSet(one(40, 40, true));
  ASSERT_TRUE(forty) << forty.error().Message();
  ASSERT_EQ(forty->size(), 2u);
  EXPECT_EQ((*forty)[0].Id, 42u);
  EXPECT_EQ((*forty)[1], newDeleteChange(5));

  // Each payload breaks one bound. "size 31" has 32 bytes available, so only the minimum size
  // rejects it; the huge count is followed by just 4 bytes, far less than its changes would need.
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"size 31", one(31, 32, false)},
      {"body past the end", one(32, 31, false)},
      {"size past the end", one(40, 32, false)},
      {"three bytes", {1, 0, 0}},
      {"count the payload cannot hold", {0xFF, 0xFF, 0xFF, 0xFF, 32, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto r = DecodeChangeSet(c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBufferTooSmall)) << c.name;
    EXPECT_EQ(r.error().Message(), "buffer too small for unmarshaling") << c.name;
  }
}

TEST(ManifestFormatTest, ApplyingChanges) {
  auto logger = std::make_shared<CapturingLogger>();
  Options opt = DefaultOptions("").WithLogger(logger);
  Manifest m;
  ASSERT_FALSE(applyChangeSet(m,
                              {newCreateChange(1, 0, 0, CompressionType::kSnappy),
                               newCreateChange(2, 3, 7, CompressionType::kNone)},
                              &opt));
  // Levels grows to the highest level used: a create at level 3 gives four sets, with those for
  // levels 1 and 2 left empty.
  ASSERT_EQ(m.Levels.size(), 4u);
  EXPECT_EQ(m.Levels[0].Tables, (std::set<uint64_t>{1}));
  EXPECT_EQ(m.Levels[3].Tables, (std::set<uint64_t>{2}));
  EXPECT_EQ(m.Tables.at(2), (TableManifest{3, 7, CompressionType::kNone}));

  // Deleting an id that is not live is counted and logged.
  ASSERT_FALSE(applyChangeSet(m, {newDeleteChange(2), newDeleteChange(99)}, &opt));
  EXPECT_EQ(m.Creations, 2);
  // Both deletes count, including the one of table 99, which was never live.
  EXPECT_EQ(m.Deletions, 2);
  EXPECT_TRUE(m.Levels[3].Tables.empty());
  EXPECT_THAT(logger->lines,
              ::testing::ElementsAre("W MANIFEST delete: table 99 has already been removed"));

  // Table 1 is the only live table when these cases start.
  struct Case {
    const char* name;
    ManifestChangeSet set;
    std::string error;
  } cases[] = {
      {"create of a live table",
       {newCreateChange(1, 0, 0, CompressionType::kNone)},
       "MANIFEST invalid, table 1 exists"},
      {"created twice in one set",
       {newCreateChange(5, 0, 0, CompressionType::kNone),
        newCreateChange(5, 1, 0, CompressionType::kNone)},
       "MANIFEST invalid, table 5 exists"},
      {"unknown op",
       {[] {
         ManifestChange c = newDeleteChange(1);
         // ManifestOp has a fixed underlying type, so it can hold 2 although no enumerator has
         // that value, just as it can when read from disk.
         c.Op = static_cast<ManifestOp>(2);
         return c;
       }()},
       "MANIFEST file has invalid manifestChange op"},
      {"level beyond a byte",
       {newCreateChange(6, 256, 0, CompressionType::kNone)},
       "MANIFEST invalid, table 6 has level 256 (at most 255)"},
  };
  for (const Case& c : cases) {
    const Manifest before = m;
    // The check leaves the manifest alone, yet it must take earlier changes of the same set into
    // account: the second create of table 5 fails only because of the first.
    core::Error checked = checkChangeSet(m, c.set);
    ASSERT_TRUE(checked) << c.name;
    EXPECT_EQ(checked.Message(), c.error) << c.name;
    EXPECT_EQ(applyChangeSet(m = before, c.set, &opt).Message(), c.error) << c.name;
  }
  // A delete and re-create of one id in one set is fine.
  EXPECT_FALSE(
      checkChangeSet(m, {newDeleteChange(1), newCreateChange(1, 2, 0, CompressionType::kNone)}));
}

TEST(ManifestFormatTest, CloneRestartsCounters) {
  Manifest m;
  ASSERT_FALSE(applyChangeSet(
      m,
      {newCreateChange(4, 1, 2, CompressionType::kZSTD),
       newCreateChange(9, 0, 0, CompressionType::kSnappy), newDeleteChange(9), newDeleteChange(12)},
      nullptr));
  // The source has counted two creates and two deletes. The clone is rebuilt from the one live
  // table, so it starts at one create and no deletes.
  const Manifest c = m.clone();
  EXPECT_EQ(c.Tables, m.Tables);
  EXPECT_EQ(c.Creations, 1);
  EXPECT_EQ(c.Deletions, 0);
  // Table 4 lives at level 1, so level 0 is present as an empty set.
  ASSERT_EQ(c.Levels.size(), 2u);
  EXPECT_EQ(c.Levels[1].Tables, (std::set<uint64_t>{4}));
}

TEST(ManifestFormatTest, NewFileIsTwentyBytes) {
  // An empty manifest still gets a record: 8 bytes of file header, 8 of record header and a zero
  // count of 4.
  const std::vector<uint8_t> f = BuildManifestFile(Manifest{}, 0);
  // CRC-32C of 00 00 00 00.
  const std::vector<uint8_t> want = {'K', 't', 'r',  'a',  0,    0,    0, 8, 0, 0,
                                     0,   4,   0x48, 0x67, 0x4B, 0xC7, 0, 0, 0, 0};
  EXPECT_EQ(f, want);
  auto r = ReplayManifestFile(f, 0, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->valid_length, 20u);
  EXPECT_TRUE(r->manifest.Tables.empty());
}

TEST(ManifestFormatTest, ReplayAppliesRecordsInOrder) {
  // Table 1 is created by the first record and deleted by the second, so the result depends on
  // their order. The third record changes nothing but still counts towards the valid length.
  const auto f = FileOf({{newCreateChange(1, 0, 0, CompressionType::kNone)},
                         {newCreateChange(2, 1, 0, CompressionType::kNone), newDeleteChange(1)},
                         {}});
  auto r = ReplayManifestFile(f, 0, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->valid_length, f.size());
  EXPECT_EQ(r->manifest.Tables.size(), 1u);
  EXPECT_TRUE(r->manifest.Tables.contains(2));
  EXPECT_EQ(r->manifest.Creations, 2);
  EXPECT_EQ(r->manifest.Deletions, 1);
}

// Torn last records end the replay before them; no committed record is dropped.
TEST(ManifestFormatTest, TornTailEndsTheReplay) {
  const auto two = FileOf({{newCreateChange(1, 0, 0, CompressionType::kNone)},
                           {newCreateChange(2, 0, 0, CompressionType::kNone)}});
  const size_t first_end = 8 + 8 + 4 + 36;
  // Each record takes 48 bytes. Cutting 44 leaves half of the second record header, 40 leaves the
  // header alone, 36 adds the count, and 20 and 1 end inside the change. The declared length of 40
  // stays below the size of even the shortest file, 60 bytes, so the length-above-file-size error
  // doesn't come into play.
  for (size_t cut : {size_t{1}, size_t{20}, size_t{36}, size_t{40}, size_t{44}}) {
    std::vector<uint8_t> f(two.begin(), two.end() - long(cut));
    auto r = ReplayManifestFile(f, 0, nullptr);
    ASSERT_TRUE(r) << "cut " << cut << ": " << r.error().Message();
    EXPECT_EQ(r->valid_length, first_end) << "cut " << cut;
    EXPECT_EQ(r->manifest.Tables.size(), 1u) << "cut " << cut;
  }
  // Only a header.
  auto r = ReplayManifestFile(Header(), 0, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->valid_length, 8u);
}

TEST(ManifestFormatTest, ReplayErrors) {
  // Three 48-byte records start at offsets 8, 56 and 104, and the file ends at 152. The offsets in
  // the cases below rely on this layout.
  const auto good = FileOf({{newCreateChange(1, 0, 0, CompressionType::kNone)},
                            {newCreateChange(2, 0, 0, CompressionType::kNone)},
                            {newCreateChange(3, 0, 0, CompressionType::kNone)}});
  const size_t rec = 8 + 4 + 36;
  auto with = [&](auto edit) {
    auto f = good;
    edit(f);
    return f;
  };
  auto raw_record = [](std::vector<uint8_t> payload) {
    auto f = Header();
    AppendRawRecord(f, payload);
    return f;
  };
  std::vector<uint8_t> bad_op;
  EncodeChangeSet(bad_op, {newCreateChange(1, 0, 0, CompressionType::kNone)});
  // Op follows the count, the size field and the id, at offset 16. The patch comes before
  // raw_record computes the checksum, so the bad op is reported rather than a mismatch.
  StoreLE32(bad_op.data() + 4 + 4 + 8, 7);

  // A declared length of 153 exceeds the 152-byte file and is refused outright. A length of 96
  // passes that test, but the record at 56 would end at 56 + 8 + 96 = 160; the whole record at 104
  // shows that this is no torn append. A complete last record with a wrong checksum is also an
  // error, not a torn tail.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string error;
  } cases[] = {
      {"empty", {}, "manifest has bad magic"},
      {"short header", {'K', 't', 'r', 'a', 0, 0, 0}, "manifest has bad magic"},
      {"wrong magic", with([](auto& f) { f[0] = 'k'; }), "manifest has bad magic"},
      {"version 7", with([](auto& f) { f[7] = 7; }),
       "manifest has unsupported version: 7 (we support 8).\n"},
      {"external magic", with([](auto& f) { f[5] = 3; }),
       "cannot open DB because the external magic number doesn't match, expected: 0, version "
       "present in manifest: 3"},
      {"length above the file size",
       with([&](auto& f) { StoreBE32(&f[8 + rec], uint32_t(f.size() + 1)); }),
       "Buffer length: 153 greater than file size: 152. Manifest file might be corrupted"},
      {"flipped payload bit of the last record", with([](auto& f) { f[f.size() - 5] ^= 0x10; }),
       "manifest has checksum mismatch"},
      {"flipped checksum bit of the first record", with([](auto& f) { f[8 + 4] ^= 1; }),
       "manifest has checksum mismatch"},
      {"length too large in a middle record: whole records follow",
       with([&](auto& f) { StoreBE32(&f[8 + rec], uint32_t(2 * rec)); }),
       "MANIFEST: record at offset 56 declares 96 bytes, past the end of the file at 152, but a "
       "whole record follows at offset 104. Manifest file might be corrupted"},
      {"undecodable change set", raw_record({1, 0, 0, 0}), "buffer too small for unmarshaling"},
      {"zero record", raw_record({}), "buffer too small for unmarshaling"},
      {"unknown op", raw_record(bad_op), "MANIFEST file has invalid manifestChange op"},
      {"create of a live table",
       FileOf({{newCreateChange(1, 0, 0, CompressionType::kNone)},
               {newCreateChange(1, 2, 0, CompressionType::kNone)}}),
       "MANIFEST invalid, table 1 exists"},
  };
  for (const Case& c : cases) {
    auto r = ReplayManifestFile(c.file, 0, nullptr);
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared, because the unsupported-version message goes on after its first
    // line.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error)) << c.name;
  }
  // Callers can tell these two errors apart with Is, without comparing message text.
  auto bad = ReplayManifestFile(with([](auto& f) { f[0] = 0; }), 0, nullptr);
  EXPECT_TRUE(bad.error().Is(errBadMagic));
  bad = ReplayManifestFile(with([](auto& f) { f[f.size() - 1] ^= 1; }), 0, nullptr);
  EXPECT_TRUE(bad.error().Is(errBadChecksum));
  // The external magic is the configured one.
  EXPECT_TRUE(ReplayManifestFile(with([](auto& f) { f[5] = 3; }), 3, nullptr));
}

// After a record cut short, the search for a whole record stays linear in the file size: bytes
// crafted so that the search would check ever longer near-records make the replay refuse the
// file (it drops nothing).
TEST(ManifestFormatTest, SearchAfterACutShortRecordIsBounded) {
  auto crafted = [](uint32_t slots) {
    std::vector<uint8_t> f = Header();
    const size_t size = 16 + 36 * size_t{slots};
    f.resize(size, 0xEE);
    // The payload starts at 16, so this length ends 6 bytes past the end of the file. It is still
    // below the file size, so replay treats the record as cut short and starts searching.
    StoreBE32(&f[8], uint32_t(size - 10));  // reaches past the end
    for (uint32_t j = 0; j < slots; ++j) {
      uint8_t* slot = &f[16 + 36 * j];
      StoreLE32(slot, 32);
      // Inside each change body: a near-record over every later change, its checksum wrong.
      const uint32_t count = slots - 1 - j;
      // The near-record's header starts 24 bytes into the slot and its count sits at 32, so its
      // changes begin exactly at the next slot and end at the end of the file. Its checksum keeps
      // the 0xEE filler, so only computing the CRC over everything that follows can reject it.
      StoreBE32(slot + 4 + 20, 4 + 36 * count);
      StoreLE32(slot + 4 + 28, count);
    }
    return f;
  };
  // With 10 slots the search can check every near-record, finds none whole and treats the file as
  // torn right after its header.
  auto few = ReplayManifestFile(crafted(10), 0, nullptr);
  ASSERT_TRUE(few) << few.error().Message();
  EXPECT_EQ(few->valid_length, 8u);
  // With 2000 slots, checking them all would checksum about 72 million bytes for a file of 72,016,
  // so replay returns an error instead of a shortened valid length.
  auto many = ReplayManifestFile(crafted(2000), 0, nullptr);
  ASSERT_FALSE(many);
  EXPECT_THAT(many.error().Message(), HasSubstr("look like many records"));
}

}  // namespace
}  // namespace ketradb
