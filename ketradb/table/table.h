#pragma once
// Table: an open table file (or in-memory table bytes) with its checked index, answering block
// fetches through the shared block cache (layout: FORMATS.md, "Table file").
//
// Opening reads the footer from the end, verifies the index checksum (always), decrypts the
// index when the table has a data key, parses it and keeps a resident summary. Everything read
// from the bytes is treated as outside input: footer lengths, block ranges, compressed data,
// block trailers and entry offsets are checked, and a damaged table gives an error, never an
// out-of-bounds read.
//
// Reference counting: a table starts with one reference. IncrRef/DecrRef count users (levels,
// iterators, lookups); the DecrRef that drops the last one removes the table's blocks from the
// block cache (and its index from the index cache), deletes the file (unmap, truncate to 0, close,
// remove) and frees the table. Close drops a reference the same way but keeps the file: the engine
// uses it when it shuts down.
//
// Encrypted tables keep no plaintext index resident: it lives in the index cache (required for
// them) and is decrypted again on a miss.
//
// Thread safety: every const member and block(), DoesNotHave, VerifyChecksum, IncrRef and
// DecrRef may be called from any thread. Nothing about a table changes after it is opened.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ketradb/table/block.h"
#include "ketradb/table/index.h"
#include "ketradb/table/mmap_file.h"
#include "ketradb/table/options.h"

namespace ketradb::table {

class Builder;
class Iterator;

// "block out of index".
inline const core::Error ErrBlockOutOfIndex = core::Error::New("block out of index");
// An encrypted table with no index cache to keep its index in.
inline const core::Error ErrIndexCacheRequired =
    core::Error::New("Index Cache must be set for encrypted workloads");

// The resident summary of the index.
struct CheapIndex {
  uint64_t MaxVersion = 0;
  uint32_t KeyCount = 0;
  uint32_t UncompressedSize = 0;
  uint32_t OnDiskSize = 0;
  int BloomFilterLength = 0;
  int OffsetsLength = 0;  // blocks
};

// The block cache key of block `idx` of table `id`. REQUIRES: both below 2^32 - 1.
uint64_t BlockCacheKey(uint64_t id, uint64_t idx);

// The block cache's exit callback (BlockCache::Options::OnExit): drops the cache's handle. The
// block's memory goes when the last handle (a reader's, or this one) goes.
inline void BlockEvictHandler(std::shared_ptr<const Block>&& b) { b.reset(); }

class Table {
 public:
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // OpenTable: opens the mapped table file `file` (named "<id>.sst"). Errors: "Block size cannot
  // be zero", "Invalid filename: %s", "failed to initialize table err: ...", "failed to verify
  // checksum err: ..." (verifyOnTableOpen modes). The file is closed on failure.
  static core::Result<Table*> Open(std::unique_ptr<MmapFile> file, const Options& opts);
  // CreateTable: finishes `builder` (Done), writes the bytes to a new file `path` (created
  // exclusively through the options' FS; an existing file is an error), flushes it to disk, maps
  // it and opens it with the builder's options. A failure leaves no file behind. The caller still
  // closes the builder. A builder without entries gives an error and no file.
  static core::Result<Table*> Create(const std::string& path, Builder& builder);
  // OpenInMemoryTable: a table over `data` (from Builder::Finish) with id `id`; no file.
  static core::Result<Table*> OpenInMemory(std::vector<uint8_t> data, uint64_t id,
                                           const Options& opts);

  void IncrRef() { ref_.fetch_add(1, std::memory_order_relaxed); }
  // Drops a reference; the last one deletes the file and frees the table (the pointer is then
  // dangling). Returns the first error of the deletion.
  core::Error DecrRef();
  // Drops a reference; the last one unmaps and closes the file without deleting it.
  core::Error Close();

  std::string_view Smallest() const { return smallest_; }
  std::string_view Biggest() const { return biggest_; }
  uint64_t MaxVersion() const { return cheap_.MaxVersion; }
  uint32_t KeyCount() const { return cheap_.KeyCount; }
  uint32_t OnDiskSize() const { return cheap_.OnDiskSize; }
  uint32_t UncompressedSize() const { return cheap_.UncompressedSize; }
  // From the index (fetched for encrypted tables; 0 when that fails).
  uint32_t StaleDataSize() const;
  size_t Size() const { return data_.size(); }
  uint64_t ID() const { return id_; }
  size_t IndexSize() const { return indexLen_; }
  int BloomFilterSize() const { return cheap_.BloomFilterLength; }
  bool HasBloomFilter() const { return hasBloomFilter_; }
  bool IsInmemory() const { return isInMemory_; }
  int64_t CreatedAtUnixNano() const { return createdAt_; }
  // The file's path; empty for an in-memory table.
  const std::string& Filename() const { return filename_; }
  const Options& opt() const { return opt_; }
  bool Encrypted() const { return opt_.DataKey != nullptr; }
  int NumBlocks() const { return cheap_.OffsetsLength; }

  // True when the bloom filter rules out the user key with hash `hash`.
  bool DoesNotHave(uint32_t hash) const;
  // Starts loading what DoesNotHave(hash) reads first (a table that is not encrypted; others
  // are left alone).
  void PrefetchFilter(uint32_t hash) const;
  // Verifies every block's checksum ("checksum validation failed for table: %s, block: %d,
  // offset:%d err: ...").
  core::Error VerifyChecksum() const;

  // The decoded block `idx`, from the block cache when it holds it; otherwise read, decrypted,
  // decompressed, parsed (and verified in the block-read modes) and, when `useCache`, offered
  // to the cache.
  core::Result<std::shared_ptr<const Block>> block(int idx, bool useCache) const;
  // The parsed index: the resident one, or for an encrypted table the index cache's.
  core::Result<std::shared_ptr<const TableIndex>> fetchIndex() const;
  // The index of a table that is not encrypted (kept for the table's life), else null.
  const TableIndex* plainIndex() const { return index_.get(); }

  // A table iterator with option bits REVERSED / NOCACHE; it holds a reference until closed.
  std::unique_ptr<Iterator> NewIterator(int opt);

 private:
  Table() = default;
  ~Table();
  core::Error initIndex();
  core::Error footerError(std::string_view what) const;
  core::Result<std::shared_ptr<const TableIndex>> readIndex() const;
  core::Error release(bool deleteFile);
  static core::Result<Table*> finishOpen(Table* t);

  std::unique_ptr<MmapFile> file_;
  std::vector<uint8_t> mem_;                 // the bytes of an in-memory table
  std::span<const uint8_t> data_;            // the whole table
  std::shared_ptr<const TableIndex> index_;  // null for encrypted tables
  CheapIndex cheap_;
  std::atomic<int32_t> ref_{1};
  std::atomic<bool> keepFile_{false};
  std::string smallest_, biggest_;
  uint64_t id_ = 0;
  int64_t createdAt_ = 0;
  size_t indexStart_ = 0, indexLen_ = 0;
  bool hasBloomFilter_ = false;
  bool isInMemory_ = false;
  std::string filename_;
  Options opt_;
};

}  // namespace ketradb::table
