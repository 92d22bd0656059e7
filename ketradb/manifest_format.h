#pragma once
// The manifest's bytes and its in-memory state: the record of which table files exist and at
// which level each lives. Pure functions over memory; the file I/O is in manifest.cpp.
//
//   file     := header record*
//   header   := "Ktra" external-magic:u16be version:u16be(=8)
//   record   := L:u32be crc:u32be payload[L]          (crc = CRC-32C of payload)
//   payload  := count:u32le (size:u32le change[size])*count      (size = 32 when written)
//   change   := Id:u64le Op:i32le Level:u32le KeyId:u64le EncryptionAlgo:i32le Compression:u32le
//
// (grammar and examples in FORMATS.md, "Manifest"). Parsing never reads outside the given bytes.
//
// Replay outcomes: a whole record is applied; a record that the end of the file cuts short (its
// header or payload incomplete) ends the replay when no whole record follows it anywhere (a torn
// last append: the valid length stops before it); every other inconsistency is an error, among
// them a checksum mismatch and a record cut short by the end of the file although a whole record
// follows it (a damaged length field: truncating there would drop committed change sets).
//
// Thread safety: pure functions; a Manifest is a value, used by one thread at a time.
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ketradb/options/codes.h"

namespace ketradb {

struct Options;

inline constexpr std::string_view kManifestFileName = "MANIFEST";
inline constexpr std::string_view kManifestRewriteFileName = "MANIFEST-REWRITE";
inline constexpr std::string_view kManifestMagicText = "Ktra";
inline constexpr uint16_t kManifestVersion = 8;
inline constexpr size_t kManifestHeaderSize = 8;
inline constexpr size_t kManifestRecordHeaderSize = 8;
// Encoded size of one ManifestChange, and of one change with its size field.
inline constexpr uint32_t kManifestChangeSize = 32;
inline constexpr size_t kManifestChangeSlotSize = 4 + kManifestChangeSize;
// Deletions after which addChanges considers rewriting the file from scratch.
inline constexpr int64_t kDeletionsRewriteThreshold = 10000;

// "manifest has bad magic"
extern const core::Error errBadMagic;
// "manifest has checksum mismatch"
extern const core::Error errBadChecksum;

enum class ManifestOp : int32_t { kCreate = 0, kDelete = 1 };

struct ManifestChange {
  uint64_t Id = 0;
  ManifestOp Op = ManifestOp::kCreate;  // values read from disk may be neither
  uint32_t Level = 0;
  uint64_t KeyId = 0;
  int32_t EncryptionAlgo = 0;  // written as 0; not interpreted
  uint32_t Compression = 0;

  bool operator==(const ManifestChange&) const = default;
};

using ManifestChangeSet = std::vector<ManifestChange>;

ManifestChange newCreateChange(uint64_t id, uint32_t level, uint64_t key_id,
                               options::CompressionType compression);
ManifestChange newDeleteChange(uint64_t id);

struct TableManifest {
  uint8_t Level = 0;
  uint64_t KeyID = 0;
  options::CompressionType Compression = options::CompressionType::kNone;

  bool operator==(const TableManifest&) const = default;
};

struct levelManifest {
  std::set<uint64_t> Tables;
  bool operator==(const levelManifest&) const = default;
};

// The state a manifest file describes. Invariant: every id of Tables is in exactly the level set
// Levels[Tables[id].Level], and the level sets hold no other ids.
struct Manifest {
  std::vector<levelManifest> Levels;
  std::map<uint64_t, TableManifest> Tables;
  int64_t Creations = 0;  // create changes applied since the file was last written from scratch
  int64_t Deletions = 0;  // delete changes applied since then

  // One create change per table, in id order.
  ManifestChangeSet asChanges() const;
  // An independent Manifest rebuilt from asChanges (Creations = tables, Deletions = 0).
  Manifest clone() const;
};

// Appends the change-set encoding of `changes` (count, then size 32 and the 32 bytes of each).
void EncodeChangeSet(std::vector<uint8_t>& out, const ManifestChangeSet& changes);
// Decodes a change-set payload. Fails with ErrBufferTooSmall ("buffer too small for
// unmarshaling") when it is shorter than 4 bytes, when the count is more than the payload can
// hold, or when a change's size field or body runs past the end or its size is below 32. A size
// above 32 is read as its first 32 bytes; bytes after the last change are ignored.
core::Result<ManifestChangeSet> DecodeChangeSet(std::span<const uint8_t> payload);

// Appends one record (length, CRC-32C, payload) holding `changes`.
void AppendManifestRecord(std::vector<uint8_t>& out, const ManifestChangeSet& changes);
// The 8-byte file header.
void AppendManifestHeader(std::vector<uint8_t>& out, uint16_t external_magic);
// A whole file: the header and one record with a create change for every table of `m`.
std::vector<uint8_t> BuildManifestFile(const Manifest& m, uint16_t external_magic);

// Whether `changes` applies to `m` without error (the errors applyChangeSet would give). Nothing
// changes.
core::Error checkChangeSet(const Manifest& m, const ManifestChangeSet& changes);
// Applies one change. Errors: "MANIFEST invalid, table %d exists" (create of a live id),
// "MANIFEST invalid, table %d has level %d (at most 255)" (create at a level no table can have),
// "MANIFEST file has invalid manifestChange op". A delete of an id that is not live is logged at
// warning level through `opt` (may be null) and counted. On error `m` is unchanged.
core::Error applyManifestChange(Manifest& m, const ManifestChange& change, const Options* opt);
// Applies the changes in order and stops at the first error (the earlier ones stay applied).
core::Error applyChangeSet(Manifest& m, const ManifestChangeSet& changes, const Options* opt);

struct ReplayedManifest {
  Manifest manifest;
  uint64_t valid_length = 0;  // end of the last whole record (or of the header)
};

// Replays a manifest file's bytes. `name` names the file in the damaged-length error. Errors:
//   shorter than 8 bytes or magic not "Ktra"        errBadMagic
//   version not 8                                   "manifest has unsupported version: %d (we
//                                                   support %d).\n..."
//   external magic differs                          "cannot open DB because the external magic
//                                                   number doesn't match, expected: %d, version
//                                                   present in manifest: %d"
//   L above the file's size                         "Buffer length: %d greater than file size:
//                                                   %d. Manifest file might be corrupted"
//   payload CRC wrong                               errBadChecksum
//   record cut short although a whole record follows  "<name>: record at offset %d ..."
//   undecodable change set or failed apply          that error
core::Result<ReplayedManifest> ReplayManifestFile(std::span<const uint8_t> file,
                                                  uint16_t external_magic, const Options* opt,
                                                  std::string_view name = kManifestFileName);

}  // namespace ketradb
