/*
 * Opens, checks, serves and frees tables. Open and OpenInMemory fill a Table and pass it to
 * finishOpen, which runs initIndex and, in the modes that verify on open, VerifyChecksum; a
 * failure there frees the table. Afterwards block() turns an index entry into a decoded block,
 * taking the index from fetchIndex, which hides whether it is resident or held by the index cache.
 * DecrRef and Close share one count, and whichever drops it to zero runs release, after which the
 * pointer is dead.
 */
#include "ketradb/table/table.h"

#include <cinttypes>
#include <cstring>

#include "ketradb/base/bloom.h"
#include "ketradb/base/cipher.h"
#include "ketradb/base/errors.h"
#include "ketradb/key_registry_format.h"
#include "ketradb/metrics.h"
#include "ketradb/table/builder.h"
#include "ketradb/table/checksum.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/iterator.h"

namespace ketradb::table {
namespace {

using options::ChecksumVerificationMode;

bool VerifiesOnOpen(ChecksumVerificationMode m) {
  return m == ChecksumVerificationMode::kVerifyOnTableOpen ||
         m == ChecksumVerificationMode::kVerifyOnTableOpenAndBlockRead;
}
bool VerifiesOnRead(ChecksumVerificationMode m) {
  return m == ChecksumVerificationMode::kVerifyOnBlockRead ||
         m == ChecksumVerificationMode::kVerifyOnTableOpenAndBlockRead;
}

// Largest decoded block: entry offsets are 32-bit.
constexpr size_t kMaxDecodedBlock = UINT32_MAX;

}  // namespace

// Table 3, block 5 gives 0x0000000300000005. The bound on idx keeps it from spilling into the id's
// half and naming another table's block.
uint64_t BlockCacheKey(uint64_t id, uint64_t idx) {
  AssertTrue(id < UINT32_MAX && idx < UINT32_MAX);
  return id << 32 | idx;
}

// Private, so a table is freed through release alone, which empties the caches first.
Table::~Table() = default;

core::Result<Table*> Table::Open(std::unique_ptr<MmapFile> file, const Options& opts) {
  if (opts.BlockSize == 0 && opts.Compression != options::CompressionType::kNone) {
    return core::Fail(core::Error::New("Block size cannot be zero"));
  }
  // The id comes from the file name, not from the contents. It is parsed before the Table is
  // allocated, so a bad name leaves only `file` to clean up.
  auto [id, ok] = ParseFileID(file->Path());
  if (!ok) return core::Fail(Errorf("Invalid filename: %s", file->Path().c_str()));
  auto* t = new Table();
  t->opt_ = opts;
  t->id_ = id;
  t->filename_ = file->Path();
  t->createdAt_ = file->ModTimeUnixNano();
  t->data_ = file->Data();
  // Moved last, because the lines above still read through `file`. data_ stays valid: it points at
  // the mapping, not at the MmapFile object.
  t->file_ = std::move(file);
  return finishOpen(t);
}

core::Result<Table*> Table::OpenInMemory(std::vector<uint8_t> data, uint64_t id,
                                         const Options& opts) {
  if (opts.BlockSize == 0 && opts.Compression != options::CompressionType::kNone) {
    return core::Fail(core::Error::New("Block size cannot be zero"));
  }
  auto* t = new Table();
  t->opt_ = opts;
  t->id_ = id;
  t->isInMemory_ = true;
  t->mem_ = std::move(data);
  // Taken after the move, so that the view refers to the buffer the table now owns.
  t->data_ = t->mem_;
  return finishOpen(t);
}

// Takes ownership of `t`: it either comes back holding its first reference or is freed here.
core::Result<Table*> Table::finishOpen(Table* t) {
  core::Error err;
  // BlockCacheKey asserts this same limit, so an oversized id has to become an ordinary error
  // before any block is fetched.
  if (t->id_ >= UINT32_MAX) {
    err = Errorf("table id %" PRIu64 " out of range", t->id_);
  } else if (t->opt_.DataKey != nullptr && t->opt_.IndexCache == nullptr) {
    // Tested before initIndex, which stores an encrypted table's index through this pointer
    // without checking it.
    err = ErrIndexCacheRequired;
  } else {
    err = Wrapf(t->initIndex(), "failed to initialize table");
  }
  if (!err && VerifiesOnOpen(t->opt_.ChkMode)) {
    err = Wrapf(t->VerifyChecksum(), "failed to verify checksum");
  }
  if (err) {
    // Nobody else has seen the table: free it, keep the file.
    (void)t->release(false);
    return core::Fail(err);
  }
  return t;
}

// The count of trailing zeros helps to tell a file whose end was never filled in from one with a
// damaged length. An index length of 0 may just mean that the failure came before it was read.
core::Error Table::footerError(std::string_view what) const {
  size_t zeros = 0;
  while (zeros < data_.size() && data_[data_.size() - 1 - zeros] == 0) ++zeros;
  return Errorf("%.*s: table %s (id %" PRIu64
                "): file size %zu, zero bytes at end %zu, encrypted %s, "
                "checksum length %zu, index length %zu",
                int(what.size()), what.data(), filename_.c_str(), id_, data_.size(), zeros,
                Encrypted() ? "true" : "false",
                data_.size() >= 4 ? size_t(LoadBE32(&data_[data_.size() - 4])) : 0, indexLen_);
}

// Walks the footer backwards. With 1000 bytes, a checksum of 10 and an index of 200: the checksum
// length is at 996, the checksum at 986, the index length at 982 and the index at 782; the blocks
// lie before that.
core::Error Table::initIndex() {
  const size_t size = data_.size();
  if (size < 4) return footerError("table too short for its footer");
  const size_t checksumLen = LoadBE32(data_.data() + size - 4);
  // Each length is compared with the bytes left before it is subtracted; the unsigned subtraction
  // would otherwise wrap to a huge position.
  if (checksumLen > size - 4) return footerError("checksum length points outside the table");
  size_t pos = size - 4 - checksumLen;
  auto record = DecodeChecksum(data_.subspan(pos, checksumLen));
  if (!record) return record.error();
  if (pos < 4) return footerError("table too short for its index length");
  pos -= 4;
  indexLen_ = LoadBE32(data_.data() + pos);
  if (indexLen_ > pos) return footerError("index length points outside the table");
  indexStart_ = pos - indexLen_;
  const auto stored = data_.subspan(indexStart_, indexLen_);
  // The checksum covers the index as stored, encrypted or not, so damage is found before anything
  // is decrypted or parsed.
  if (auto err = table::VerifyChecksum(stored, *record)) {
    return Wrapf(err, "failed to verify checksum for table: %s", filename_.c_str());
  }
  auto index = readIndex();
  if (!index) return index.error();
  const TableIndex& idx = **index;
  cheap_.MaxVersion = idx.MaxVersion();
  cheap_.KeyCount = idx.KeyCount();
  cheap_.UncompressedSize = idx.UncompressedSize();
  cheap_.OnDiskSize = idx.OnDiskSize();
  cheap_.BloomFilterLength = int(idx.BloomFilter().size());
  // Block numbers are ints. The cap keeps a loop counter that runs up to OffsetsLength from
  // overflowing.
  cheap_.OffsetsLength = int(std::min<size_t>(idx.NumBlocks(), INT32_MAX - 1));
  hasBloomFilter_ = !idx.BloomFilter().empty();
  if (Encrypted()) {
    opt_.IndexCache->Set(id_, *index, int64_t(indexLen_));
  } else {
    // Must be set, like cheap_ above, before the iterator below is used: block() checks
    // OffsetsLength and reads the index through fetchIndex.
    index_ = *index;
  }
  if (idx.NumBlocks() == 0) return {};  // nothing to iterate: no smallest or biggest key
  smallest_ = std::string(idx.Block(0).Key);

  // The smallest key is in the index, but the biggest needs the last block. A reversed Rewind
  // lands on it, and NOCACHE keeps opening many tables from filling the block cache.
  auto it = NewIterator(REVERSED | NOCACHE);
  it->Rewind();
  core::Error err;
  if (it->Valid()) {
    biggest_ = std::string(it->Key());
  } else {
    err = Errorf("failed to initialize biggest for table %s", filename_.c_str());
    if (auto inner = it->Err()) err = WrapText(inner, err.Message());
  }
  // Closed on failure too, since the iterator holds a reference to the table. An earlier error
  // takes precedence over one from closing.
  if (auto cerr = it->Close(); cerr && !err) err = cerr;
  return err;
}

core::Result<std::shared_ptr<const TableIndex>> Table::readIndex() const {
  const auto stored = data_.subspan(indexStart_, indexLen_);
  if (!Encrypted()) return TableIndex::Parse(stored);
  auto decryptErr = [&](core::Error inner) {
    return Wrapf(std::move(inner),
                 "Error while decrypting table index for the table %" PRIu64 " in readTableIndex",
                 id_);
  };
  // The IV is stored after the ciphertext. Without this check the subtraction below would wrap; a
  // length of exactly the IV passes and gives empty ciphertext.
  if (stored.size() < kCipherIVSize) {
    return core::Fail(decryptErr(core::Error::New("index shorter than its IV")));
  }
  const size_t n = stored.size() - kCipherIVSize;
  auto plain = XORBlockAllocate(stored.subspan(0, n), opt_.DataKey->Data, stored.subspan(n));
  if (!plain) return core::Fail(decryptErr(plain.error()));
  return TableIndex::Parse(*plain);
}

// Threads that miss together may each decrypt the index; the results are equal, since the table
// does not change. The caller gets its handle whether or not the cache keeps the entry.
core::Result<std::shared_ptr<const TableIndex>> Table::fetchIndex() const {
  if (!Encrypted()) return index_;
  if (opt_.IndexCache == nullptr) return core::Fail(ErrIndexCacheRequired);
  if (auto hit = opt_.IndexCache->Get(id_)) return *hit;
  auto index = readIndex();
  if (!index) return index;
  opt_.IndexCache->Set(id_, *index, int64_t(indexLen_));
  return index;
}

uint32_t Table::StaleDataSize() const {
  auto idx = fetchIndex();
  return idx ? (*idx)->StaleDataSize() : 0;
}

// A negative idx is a caller's bug and asserts, while one past the end is an ordinary error.
core::Result<std::shared_ptr<const Block>> Table::block(int idx, bool useCache) const {
  Assertf(idx >= 0, "idx=%d", idx);
  if (idx >= cheap_.OffsetsLength) return core::Fail(ErrBlockOutOfIndex);
  const auto& cache = opt_.BlockCache;
  const uint64_t key = BlockCacheKey(id_, uint64_t(idx));
  if (cache) {
    // The lookup happens even when useCache is false; that flag governs insertion only.
    if (auto hit = cache->Get(key)) return *hit;
  }
  auto index = fetchIndex();
  if (!index) return core::Fail(index.error());
  // `h` refers into the index, so the local handle `index` must stay in scope while it is used:
  // the cache may drop an encrypted table's index at any time.
  const BlockHandle& h = (*index)->Block(size_t(idx));
  // Added in 64 bits: offset 4294967040 plus length 512 would wrap to 256 in 32 bits and pass the
  // check.
  if (uint64_t(h.Offset) + h.Len > data_.size()) {
    return core::Fail(Errorf("failed to read from file: %s at offset: %u, len: %u",
                             filename_.c_str(), h.Offset, h.Len));
  }
  std::span<const uint8_t> raw = data_.subspan(h.Offset, h.Len);
  OwnedBytes plain;
  if (Encrypted()) {
    if (raw.size() < kCipherIVSize) {
      return core::Fail(Errorf("failed to decrypt block in file: %s at offset: %u, len: %u",
                               filename_.c_str(), h.Offset, h.Len));
    }
    const size_t n = raw.size() - kCipherIVSize;
    // An empty block still gets one byte of storage, while its size stays 0.
    plain.data.reset(new uint8_t[n == 0 ? 1 : n]);
    plain.size = n;
    if (auto err = XORBlock({plain.data.get(), n}, raw.subspan(0, n), opt_.DataKey->Data,
                            raw.subspan(n))) {
      return core::Fail(Wrapf(err, "failed to decrypt block in file: %s at offset: %u, len: %u",
                              filename_.c_str(), h.Offset, h.Len));
    }
    raw = plain.view();
  }
  if (opt_.Compression != options::CompressionType::kNone) {
    // A negative BlockSize becomes 0 here, as the cast to size_t would make it enormous.
    auto dec = Decompress(opt_.Compression, raw, size_t(opt_.BlockSize < 0 ? 0 : opt_.BlockSize),
                          kMaxDecodedBlock);
    if (!dec) {
      return core::Fail(Wrapf(dec.error(),
                              "failed to decode compressed data in file: %s at offset: %u, len: %u",
                              filename_.c_str(), h.Offset, h.Len));
    }
    // This frees the decrypted buffer that `raw` was viewing, so `raw` has to be pointed at the
    // new one straight away.
    plain = std::move(*dec);
    raw = plain.view();
  }
  // Moving `plain` passes on the heap buffer without relocating its bytes, so `raw` stays valid.
  // With neither encryption nor compression `plain` is empty and `raw` views the table's own
  // bytes.
  auto parsed = ParseBlock(raw, std::move(plain), h.Offset);
  if (!parsed) return core::Fail(parsed.error());
  std::shared_ptr<const Block> b = std::move(*parsed);
  // Comes before the cache insertion, so in these modes a block that fails is never cached and a
  // cache hit needs no second check.
  if (VerifiesOnRead(opt_.ChkMode)) {
    if (auto err = b->Verify()) return core::Fail(err);
  }
  if (useCache && cache) cache->Set(key, b, b->Cost());
  return b;
}

void Table::PrefetchFilter(uint32_t hash) const {
  // Two probes: a key that is absent is ruled out by the first or second in most cases.
  if (hasBloomFilter_ && index_) PrefetchProbes(index_->BloomFilter(), hash, 2);
}

// False means "maybe present": it is also the answer when there is no filter or the index cannot
// be fetched, so a failure costs a block read but never hides a key.
bool Table::DoesNotHave(uint32_t hash) const {
  if (!hasBloomFilter_) return false;
  // Every point lookup probes several tables: the counters are found once, not per probe.
  if (opt_.MetricsEnabled) {
    static std::atomic<int64_t>& all = LSMBloomHitsCounter("DoesNotHave_ALL");
    all.fetch_add(1, std::memory_order_relaxed);
  }
  bool mayContain;
  if (index_) {
    // A plain table's index lives as long as the table: no handle to take (every lookup probes
    // several filters, from every reading thread).
    mayContain = MayContain(index_->BloomFilter(), hash);
  } else {
    auto index = fetchIndex();
    if (!index) return false;  // cannot rule anything out
    mayContain = MayContain((*index)->BloomFilter(), hash);
  }
  // Counts the probes that ruled the key out. Tables without a filter return earlier and appear in
  // neither counter.
  if (!mayContain && opt_.MetricsEnabled) {
    static std::atomic<int64_t>& hit = LSMBloomHitsCounter("DoesNotHave_HIT");
    hit.fetch_add(1, std::memory_order_relaxed);
  }
  return !mayContain;
}

core::Error Table::VerifyChecksum() const {
  auto index = fetchIndex();
  if (!index) return index.error();
  for (int i = 0; i < cheap_.OffsetsLength; ++i) {
    const uint32_t offset = (*index)->Block(size_t(i)).Offset;
    // Passing true offers each block to the block cache, so verifying on open also warms it.
    auto b = block(i, true);
    core::Error err = b ? core::Error() : b.error();
    // In the block-read modes block() has already verified it, now or when it was cached.
    if (!err && !VerifiesOnRead(opt_.ChkMode)) err = (*b)->Verify();
    if (err) {
      return Wrapf(err, "checksum validation failed for table: %s, block: %d, offset:%u",
                   filename_.c_str(), i, offset);
    }
  }
  return {};
}

std::unique_ptr<Iterator> Table::NewIterator(int opt) {
  return std::make_unique<Iterator>(this, opt);
}

core::Error Table::DecrRef() {
  // Release order publishes this thread's earlier use of the table, and acquire lets the thread
  // that reaches zero see everyone's before it frees the memory.
  const int32_t left = ref_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  AssertTrue(left >= 0);
  if (left > 0) return {};
  return release(!keepFile_.load(std::memory_order_relaxed));
}

core::Error Table::Close() {
  // Set before the reference is dropped, so whichever thread drops the last one sees it. It is
  // never cleared: after one Close the file is kept even if the last drop is a DecrRef.
  keepFile_.store(true, std::memory_order_relaxed);
  return DecrRef();
}

core::Error Table::release(bool deleteFile) {
  if (opt_.BlockCache) {
    // Runs before the file is unmapped, since blocks may have been parsed from views of the
    // mapping. For an out-of-range id OffsetsLength is still 0, so BlockCacheKey does not assert.
    for (int i = 0; i < cheap_.OffsetsLength; ++i) opt_.BlockCache->Del(BlockCacheKey(id_, i));
  }
  if (Encrypted() && opt_.IndexCache && id_ < UINT32_MAX) opt_.IndexCache->Del(id_);
  core::Error err;
  if (file_) err = deleteFile ? file_->Delete() : file_->Close();
  delete this;
  return err;
}

core::Result<Table*> Table::Create(const std::string& path, Builder& builder) {
  BuildData bd = builder.Done();
  // Checked before the file is created, so an empty builder leaves nothing on disk.
  if (bd.Size == 0) return core::Fail(Errorf("cannot create an empty table: %s", path.c_str()));
  // Holds the index length, the checksum and the checksum length, in the order that initIndex
  // reads backwards.
  uint8_t tail[8 + kChecksumSize];
  StoreBE32(tail, uint32_t(bd.index.size()));
  std::memcpy(tail + 4, bd.checksum.data(), kChecksumSize);
  StoreBE32(tail + 4 + kChecksumSize, uint32_t(kChecksumSize));
  // The pieces only point into the builder's memory and `tail`, so both must stay alive until
  // CreateExclusive returns.
  std::vector<std::span<const uint8_t>> pieces(bd.blocks.begin(), bd.blocks.end());
  pieces.emplace_back(bd.index);
  pieces.emplace_back(tail, 4);
  pieces.emplace_back(tail + 4, kChecksumSize + 4);
  auto file = MmapFile::CreateExclusive(path, pieces, !builder.opts().ReadOnly, builder.opts().FS);
  if (!file) return core::Fail(file.error());
  AssertTrue((*file)->Data().size() == bd.Size);
  return Open(std::move(*file), builder.opts());
}

}  // namespace ketradb::table
