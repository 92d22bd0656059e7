/*
 * Encodes, decodes and replays manifest files and applies table changes to an in-memory Manifest.
 * Writing goes from a change set through EncodeChangeSet and AppendManifestRecord to bytes;
 * ReplayManifestFile takes the way back, record by record, through DecodeChangeSet and
 * applyChangeSet. checkChangeSet predicts the result of applyChangeSet without touching the
 * Manifest, so the rules in both must change together. Header and record-header integers are
 * big-endian, payload integers little-endian. Nothing here reads or writes a file: callers pass
 * bytes in and out.
 */
#include "ketradb/manifest_format.h"

#include <cstring>
#include <limits>

#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/base/errors.h"
#include "ketradb/key_registry_format.h"
#include "ketradb/options.h"

namespace ketradb {

const core::Error errBadMagic = core::Error::New("manifest has bad magic");
const core::Error errBadChecksum = core::Error::New("manifest has checksum mismatch");

namespace {

// Highest level a table can have: TableManifest keeps it in a byte.
constexpr uint32_t kMaxManifestLevel = std::numeric_limits<uint8_t>::max();

void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  StoreLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

void AppendLE64(std::vector<uint8_t>& out, uint64_t v) {
  AppendLE32(out, static_cast<uint32_t>(v));
  AppendLE32(out, static_cast<uint32_t>(v >> 32));
}

void AppendBE32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  StoreBE32(b, v);
  out.insert(out.end(), b, b + 4);
}

uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32;
}

uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Needs kManifestChangeSize readable bytes at p; DecodeChangeSet checks that first. The offsets
// mirror the order in which EncodeChangeSet writes the fields. An unknown Op is kept as it is and
// refused later, when the change is checked or applied.
ManifestChange DecodeChange(const uint8_t* p) {
  ManifestChange c;
  c.Id = LoadLE64(p);
  c.Op = static_cast<ManifestOp>(static_cast<int32_t>(LoadLE32(p + 8)));
  c.Level = LoadLE32(p + 12);
  c.KeyId = LoadLE64(p + 16);
  c.EncryptionAlgo = static_cast<int32_t>(LoadLE32(p + 24));
  c.Compression = LoadLE32(p + 28);
  return c;
}

core::Error TableExists(uint64_t id) {
  return Errorf("MANIFEST invalid, table %llu exists", static_cast<unsigned long long>(id));
}

core::Error LevelTooHigh(const ManifestChange& c) {
  return Errorf("MANIFEST invalid, table %llu has level %u (at most %u)",
                static_cast<unsigned long long>(c.Id), c.Level, kMaxManifestLevel);
}

core::Error InvalidOp() { return Errorf("MANIFEST file has invalid manifestChange op"); }

// Whether a record exactly as this engine writes it (every change with size 32, nothing after
// the last one) with a matching checksum starts at `p`. Adds the bytes it inspected to `*work`.
bool WholeRecordAt(std::span<const uint8_t> file, size_t p, uint64_t* work) {
  const size_t left = file.size() - p;
  // The smallest record is 12 bytes: an 8-byte header and a payload holding only a zero count.
  if (left < kManifestRecordHeaderSize + 4) return false;
  const uint32_t len = LoadBE32(&file[p]);
  if (len < 4 || len > left - kManifestRecordHeaderSize) return false;
  // A payload is the 4-byte count plus 36 bytes per change, so two changes give 4 + 72 = 76; a
  // length of 80 fails here.
  if ((len - 4) % kManifestChangeSlotSize != 0) return false;
  const uint8_t* payload = &file[p + kManifestRecordHeaderSize];
  const uint32_t count = LoadLE32(payload);
  if (count != (len - 4) / kManifestChangeSlotSize) return false;
  *work += len;
  for (uint32_t i = 0; i < count; ++i) {
    if (LoadLE32(payload + 4 + i * kManifestChangeSlotSize) != kManifestChangeSize) return false;
  }
  return CRC32C({payload, len}) == LoadBE32(&file[p + 4]);
}

// The first offset at or after `from` where a whole record starts; -1 when there is none. Bytes
// crafted so that many offsets look like records could make the search quadratic: past a budget
// of inspected bytes it gives up with -2 (the caller then refuses the file instead of dropping
// anything).
int64_t FindWholeRecord(std::span<const uint8_t> file, size_t from) {
  const uint64_t budget = 16 * uint64_t{file.size()} + (uint64_t{1} << 20);
  uint64_t work = 0;
  // Goes byte by byte, because a damaged length field gives no clue where the next record begins.
  for (size_t p = from; p + kManifestRecordHeaderSize + 4 <= file.size(); ++p) {
    if (WholeRecordAt(file, p, &work)) return static_cast<int64_t>(p);
    // Tested after the match, so a record found with the last bytes of the budget still counts. A
    // 1 MiB file has a budget of 17 MiB.
    if (work > budget) return -2;
  }
  return -1;
}

}  // namespace

ManifestChange newCreateChange(uint64_t id, uint32_t level, uint64_t key_id,
                               options::CompressionType compression) {
  ManifestChange c;
  c.Id = id;
  c.Op = ManifestOp::kCreate;
  c.Level = level;
  c.KeyId = key_id;
  c.Compression = static_cast<uint32_t>(compression);
  return c;
}

ManifestChange newDeleteChange(uint64_t id) {
  ManifestChange c;
  c.Id = id;
  c.Op = ManifestOp::kDelete;
  return c;
}

// Yields creations only: deleted tables leave no trace, which is how a rewritten manifest gets
// shorter.
ManifestChangeSet Manifest::asChanges() const {
  ManifestChangeSet out;
  out.reserve(Tables.size());
  for (const auto& [id, t] : Tables) {
    out.push_back(newCreateChange(id, t.Level, t.KeyID, t.Compression));
  }
  return out;
}

// The copy goes through creation changes, so Creations becomes the table count and Deletions 0
// instead of the source's values.
Manifest Manifest::clone() const {
  Manifest m;
  const core::Error err = applyChangeSet(m, asChanges(), nullptr);
  // Ids in Tables are distinct and Level fits a byte, so the creations cannot be refused.
  Assertf(!err, "clone of a manifest: %s", err.Message().c_str());
  return m;
}

void EncodeChangeSet(std::vector<uint8_t>& out, const ManifestChangeSet& changes) {
  // Keeps the payload, 4 bytes plus 36 per change, within the 32-bit length field that
  // AppendManifestRecord writes.
  AssertTrue(changes.size() <=
             (std::numeric_limits<uint32_t>::max() - 4) / kManifestChangeSlotSize);
  out.reserve(out.size() + 4 + changes.size() * kManifestChangeSlotSize);
  AppendLE32(out, static_cast<uint32_t>(changes.size()));
  for (const ManifestChange& c : changes) {
    AppendLE32(out, kManifestChangeSize);
    AppendLE64(out, c.Id);
    AppendLE32(out, static_cast<uint32_t>(c.Op));
    AppendLE32(out, c.Level);
    AppendLE64(out, c.KeyId);
    AppendLE32(out, static_cast<uint32_t>(c.EncryptionAlgo));
    AppendLE32(out, c.Compression);
  }
}

core::Result<ManifestChangeSet> DecodeChangeSet(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return core::Fail(ErrBufferTooSmall);
  const uint32_t count = LoadLE32(payload.data());
  size_t pos = 4;
  // Each change takes at least 36 bytes: a count the payload cannot hold is refused before any
  // memory is reserved for it.
  if (count > (payload.size() - pos) / kManifestChangeSlotSize) {
    return core::Fail(ErrBufferTooSmall);
  }
  ManifestChangeSet out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The count check assumed minimum sizes; larger changes can use up the payload early, so each
    // one is checked again.
    if (payload.size() - pos < 4) return core::Fail(ErrBufferTooSmall);
    const uint32_t size = LoadLE32(&payload[pos]);
    pos += 4;
    if (size < kManifestChangeSize || size > payload.size() - pos) {
      return core::Fail(ErrBufferTooSmall);
    }
    // Only the first 32 bytes are decoded. A change of size 40 is accepted, and its last 8 bytes
    // are skipped.
    out.push_back(DecodeChange(&payload[pos]));
    pos += size;
  }
  return out;
}

// A record is the payload length, the payload's CRC32C and the payload; a single change takes 4 +
// 4 + 4 + 36 = 48 bytes. The checksum does not cover the length, so replay has to judge a damaged
// length by other means.
void AppendManifestRecord(std::vector<uint8_t>& out, const ManifestChangeSet& changes) {
  std::vector<uint8_t> payload;
  EncodeChangeSet(payload, changes);
  AppendBE32(out, static_cast<uint32_t>(payload.size()));
  AppendBE32(out, CRC32C(payload));
  out.insert(out.end(), payload.begin(), payload.end());
}

void AppendManifestHeader(std::vector<uint8_t>& out, uint16_t external_magic) {
  out.insert(out.end(), kManifestMagicText.begin(), kManifestMagicText.end());
  out.push_back(static_cast<uint8_t>(external_magic >> 8));
  out.push_back(static_cast<uint8_t>(external_magic));
  out.push_back(static_cast<uint8_t>(kManifestVersion >> 8));
  out.push_back(static_cast<uint8_t>(kManifestVersion));
}

std::vector<uint8_t> BuildManifestFile(const Manifest& m, uint16_t external_magic) {
  std::vector<uint8_t> out;
  AppendManifestHeader(out, external_magic);
  AppendManifestRecord(out, m.asChanges());
  return out;
}

// Follows the set in order, with live_after overriding m for ids already seen. Creating, deleting
// and again creating an absent table 7 passes; creating it twice in a row is refused. For the
// first change that fails it returns the error applyChangeSet would return.
core::Error checkChangeSet(const Manifest& m, const ManifestChangeSet& changes) {
  std::map<uint64_t, bool> live_after;  // ids this set creates (true) or deletes (false)
  for (const ManifestChange& c : changes) {
    auto it = live_after.find(c.Id);
    const bool live = it != live_after.end() ? it->second : m.Tables.contains(c.Id);
    switch (c.Op) {
      case ManifestOp::kCreate:
        if (live) return TableExists(c.Id);
        if (c.Level > kMaxManifestLevel) return LevelTooHigh(c);
        live_after[c.Id] = true;
        break;
      case ManifestOp::kDelete:
        live_after[c.Id] = false;
        break;
      default:
        return InvalidOp();
    }
  }
  return {};
}

core::Error applyManifestChange(Manifest& m, const ManifestChange& c, const Options* opt) {
  switch (c.Op) {
    case ManifestOp::kCreate: {
      // Both checks come before the first change to m, so a refused creation leaves it untouched.
      if (m.Tables.contains(c.Id)) return TableExists(c.Id);
      if (c.Level > kMaxManifestLevel) return LevelTooHigh(c);
      m.Tables[c.Id] = TableManifest{static_cast<uint8_t>(c.Level), c.KeyId,
                                     static_cast<options::CompressionType>(c.Compression)};
      if (m.Levels.size() <= c.Level) m.Levels.resize(size_t{c.Level} + 1);
      m.Levels[c.Level].Tables.insert(c.Id);
      ++m.Creations;
      return {};
    }
    case ManifestOp::kDelete: {
      auto it = m.Tables.find(c.Id);
      if (it != m.Tables.end()) {
        // The level comes from the entry, so this must happen before it is erased from Tables. The
        // index is in range because the creation grew Levels.
        m.Levels[it->second.Level].Tables.erase(c.Id);
        m.Tables.erase(it);
      } else {
        if (opt) {
          opt->Warningf("MANIFEST delete: table %llu has already been removed",
                        static_cast<unsigned long long>(c.Id));
        }
        for (levelManifest& l : m.Levels) l.Tables.erase(c.Id);
      }
      // Deletions of tables already gone are counted too.
      ++m.Deletions;
      return {};
    }
  }
  return InvalidOp();
}

// Stops at the first error with the earlier changes still applied; a caller that needs all or
// nothing runs checkChangeSet first, as addChanges does.
core::Error applyChangeSet(Manifest& m, const ManifestChangeSet& changes, const Options* opt) {
  for (const ManifestChange& c : changes) {
    if (auto err = applyManifestChange(m, c, opt)) return err;
  }
  return {};
}

core::Result<ReplayedManifest> ReplayManifestFile(std::span<const uint8_t> file,
                                                  uint16_t external_magic, const Options* opt,
                                                  std::string_view name) {
  if (file.size() < kManifestHeaderSize ||
      std::memcmp(file.data(), kManifestMagicText.data(), kManifestMagicText.size()) != 0) {
    return core::Fail(errBadMagic);
  }
  const uint16_t magic = LoadBE16(&file[4]);
  const uint16_t version = LoadBE16(&file[6]);
  if (version != kManifestVersion) {
    return core::Fail(
        Errorf("manifest has unsupported version: %d (we support %d).\n"
               "This directory was written by another engine version: open it with that version.",
               version, kManifestVersion));
  }
  if (magic != external_magic) {
    return core::Fail(
        Errorf("cannot open DB because the external magic number doesn't match, expected: %d, "
               "version present in manifest: %d",
               external_magic, magic));
  }

  const uint64_t size = file.size();
  ReplayedManifest out;
  uint64_t off = kManifestHeaderSize;
  // Fewer than 8 bytes cannot hold a record header; they end the loop and stay outside
  // valid_length, as a torn append.
  while (size - off >= kManifestRecordHeaderSize) {
    const uint32_t len = LoadBE32(&file[off]);
    // In a 100-byte file with a record at offset 56, 36 bytes follow the record header: a length
    // of 200 is refused here, while 40 goes on to the test for a torn append.
    if (len > size) {
      return core::Fail(
          Errorf("Buffer length: %u greater than file size: %llu. Manifest file might be corrupted",
                 len, static_cast<unsigned long long>(size)));
    }
    if (len > size - off - kManifestRecordHeaderSize) {
      // Cut short by the end of the file: a torn last append, unless committed records follow
      // (then the length field is damaged and truncating would drop them).
      const int64_t next = FindWholeRecord(file, off + 1);
      if (next == -2) {
        return core::Fail(Errorf(
            "%.*s: record at offset %llu declares %u bytes, past the end of the file at %llu, "
            "and the bytes after it look like many records. Manifest file might be corrupted",
            static_cast<int>(name.size()), name.data(), static_cast<unsigned long long>(off), len,
            static_cast<unsigned long long>(size)));
      }
      if (next >= 0) {
        return core::Fail(Errorf(
            "%.*s: record at offset %llu declares %u bytes, past the end of the file at %llu, "
            "but a whole record follows at offset %lld. Manifest file might be corrupted",
            static_cast<int>(name.size()), name.data(), static_cast<unsigned long long>(off), len,
            static_cast<unsigned long long>(size), static_cast<long long>(next)));
      }
      break;
    }
    const auto payload = file.subspan(off + kManifestRecordHeaderSize, len);
    // A record of full length with a wrong checksum is an error even at the end of the file, not a
    // torn append.
    if (CRC32C(payload) != LoadBE32(&file[off + 4])) return core::Fail(errBadChecksum);
    auto changes = DecodeChangeSet(payload);
    if (!changes) return core::Fail(changes.error());
    if (auto err = applyChangeSet(out.manifest, *changes, opt)) return core::Fail(err);
    // The length check above keeps off at or below size, so size - off cannot wrap.
    off += kManifestRecordHeaderSize + len;
  }
  out.valid_length = off;
  return out;
}

}  // namespace ketradb
