#pragma once
// The key registry's bytes: the `DataKey` encoding, one data-key record, and the whole
// "KEYREGISTRY" file (grammar in FORMATS.md, "Key registry"). Pure functions over memory; the
// file I/O is in key_registry.cpp.
//
//   file   := iv[16] sanity[12] record*
//   record := L:u32be crc:u32be payload[L]       (crc = CRC-32C of payload)
//   payload:= DataKey encoding, Data encrypted with (master key, Iv) when a master key is set
//
// Parsing never reads outside the given bytes: every length is checked against what is left. An
// end of the bytes inside a record ends the list (the parse reports how many bytes were whole).
//
// Thread safety: pure functions; a DataKey is a value.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ketradb {

// One data key. In memory `Data` is always plaintext.
struct DataKey {
  uint64_t KeyId = 0;
  std::vector<uint8_t> Data;  // as long as the master key
  std::vector<uint8_t> Iv;    // 16 bytes; encrypts Data under the master key
  int64_t CreatedAt = 0;      // Unix seconds
};

using DataKeyMap = std::map<uint64_t, std::shared_ptr<const DataKey>>;

// The fixed 12-byte text after the registry's IV, the same in every registry.
inline constexpr std::string_view kSanityText = "ketradb-keys";
static_assert(kSanityText.size() == 12);

// Fixed part of the DataKey encoding: id, two lengths, creation time.
inline constexpr size_t kDataKeyFixedSize = 24;
// Header of a record: length and CRC-32C.
inline constexpr size_t kRecordHeaderSize = 8;
// IV and sanity text at the start of the file.
inline constexpr size_t kRegistryHeaderSize = 16 + 12;

// A DataKey encoding shorter than it must be.
inline const core::Error ErrBufferTooSmall = core::Error::New("buffer too small for unmarshaling");
// The registry's sanity text does not decrypt to kSanityText under the given master key (or the
// lack of one).
inline const core::Error ErrEncryptionKeyMismatch = core::Error::New("Encryption key mismatch");

// The DataKey encoding (little-endian): KeyId u64, len(Data) u32, Data, len(Iv) u32, Iv,
// CreatedAt i64. Appended to `out`. REQUIRES: len(Data), len(Iv) < 2^32.
void AppendDataKeyEncoding(std::vector<uint8_t>& out, const DataKey& key);
// Decodes one encoding. Fails with ErrBufferTooSmall when the bytes are shorter than 24 or than a
// length field announces; bytes after CreatedAt are ignored.
core::Result<DataKey> DecodeDataKey(std::span<const uint8_t> in);

// storeDataKey: appends one record for `key` (plaintext Data) to `out`, encrypting Data with
// (master_key, key.Iv) in the record when master_key is not empty. `key` is not changed.
core::Error AppendDataKeyRecord(std::vector<uint8_t>& out, std::span<const uint8_t> master_key,
                                const DataKey& key);

// The whole file for `keys` with the given 16-byte IV.
core::Result<std::vector<uint8_t>> BuildKeyRegistry(std::span<const uint8_t> iv,
                                                    std::span<const uint8_t> master_key,
                                                    const DataKeyMap& keys);

struct ParsedKeyRegistry {
  DataKeyMap keys;           // plaintext keys by id
  uint64_t next_key_id = 0;  // largest id read (0 when none)
  int64_t last_created = 0;  // largest CreatedAt read (0 when none)
  size_t whole_size = 0;     // bytes up to the end of the last whole record
};

// What ParseKeyRegistry does with an unreadable last record.
enum class FinalRecord {
  // Every record is judged alike: an unreadable one is an error.
  kStrict,
  // The last record is dropped (whole_size stops before it) when it cannot have been handed out:
  // it is zero-filled (all bytes from its start to the end of the file are 0: an append whose
  // bytes never reached the disk; such a record reads as length 0 with the checksum of nothing,
  // which is 0) or it ends exactly at the end of the file, its checksum matches and it fails to
  // decode. A key id advances only after its record is written, so neither was ever in use. A
  // checksum mismatch stays an error.
  kDropUnwritten,
};

// Parses a registry file's bytes. Errors (the engine's "context err: inner" form):
//   shorter than 16 bytes          "Error while reading IV for key registry."
//   shorter than 28 bytes          "Error while reading sanity text."
//   sanity text wrong              ErrEncryptionKeyMismatch ("Encryption key mismatch")
//   record CRC wrong               "Error while checking checksum for data key." wrapping
//                                  ErrChecksumMismatch
//   record payload malformed, or a key that is not 16, 24 or 32 bytes long
//                                  "While unmarshal of datakey in keyRegistryIterator.next"
//   key not decryptable            "While decrypting datakey in keyRegistryIterator.next"
// A record cut short by the end of the bytes ends the list: whole_size then stops before it; so
// does an unwritten last record with FinalRecord::kDropUnwritten (above).
core::Result<ParsedKeyRegistry> ParseKeyRegistry(std::span<const uint8_t> file,
                                                 std::span<const uint8_t> master_key,
                                                 FinalRecord final = FinalRecord::kStrict);

}  // namespace ketradb
