/*
 * Turns sorted entries into table blocks and an index. Entries fill the current block in arena
 * memory until the estimate for the next one passes the block size; the block is then sealed and
 * appended to a list that fixes the file order. With compression or encryption on, batches of
 * sealed blocks pass through a bounded queue to worker threads, which replace each block's bytes
 * through its list element, so the order in which they finish does not matter. The workers must
 * have stopped before the index is built, because it records the final block sizes.
 */
#include "ketradb/table/builder.h"

#include <algorithm>
#include <cstring>

#include "core/random.h"
#include "ketradb/base/bloom.h"
#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/base/cipher.h"
#include "ketradb/base/compression.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/fb/table_index_generated.h"

namespace ketradb::table {
namespace {

constexpr uint32_t kBlockPadding = 256;
constexpr size_t kMaxBlockBuffer = size_t{1} << 30;
constexpr size_t kMaxFirstChunk = size_t{256} << 20;
constexpr size_t kIndexBuilderSize = size_t{3} << 20;
constexpr size_t kBatchBlocks = 32;

int NumCPU() {
  const unsigned n = std::thread::hardware_concurrency();
  // The standard lets hardware_concurrency return 0 when the count is unknown; assuming one CPU
  // keeps the pool from being empty.
  return n == 0 ? 1 : int(n);
}

}  // namespace

// The bounded queue of finished blocks from the adding thread to the workers, in batches of
// kBatchBlocks blocks, so that the hand-over (a lock and, when a worker sleeps, a wake-up) is paid
// once per batch rather than once per block.
class Builder::Queue {
 public:
  using Batch = std::vector<BBlock*>;
  // Workers count as awake from the start, so `workers` must equal the number of threads that will
  // call Pop.
  Queue(size_t cap, int workers) : cap_(cap), awake_(workers), total_(workers) {}

  // Queues a batch. When the queue is full the oldest batch is taken out and returned for the
  // caller to handle itself (the adding thread never waits for the workers); otherwise empty.
  Batch Push(Batch b) {
    Batch mine;
    std::lock_guard lock(mu_);
    if (items_.size() >= cap_) {
      mine = std::move(items_.front());
      items_.pop_front();
    }
    items_.push_back(std::move(b));
    // Awake workers come back for more by themselves, so a sleeper is woken only when none is
    // awake or the backlog exceeds two batches for each awake one. With 2 awake, the fifth queued
    // batch causes a wake-up.
    if (awake_ < total_ && (awake_ == 0 || items_.size() > 2 * size_t(awake_))) {
      not_empty_.notify_one();
    }
    return mine;
  }
  // A batch for a worker; empty once the queue is closed and drained.
  Batch Pop() {
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_) {
      // Both changes to awake_ happen with mu_ held, since wait returns with the lock taken again.
      --awake_;
      not_empty_.wait(lock);
      ++awake_;
    }
    // Batches left at closing are still handed out. An empty batch tells the worker to exit, so an
    // empty one must not be pushed.
    Batch b;
    if (!items_.empty()) {
      b = std::move(items_.front());
      items_.pop_front();
    }
    return b;
  }
  // A queued batch for the caller to handle, or empty.
  Batch TryPop() {
    std::lock_guard lock(mu_);
    Batch b;
    if (!items_.empty()) {
      b = std::move(items_.front());
      items_.pop_front();
    }
    return b;
  }
  void Close() {
    std::lock_guard lock(mu_);
    // Set under mu_, so a worker between its test and its wait cannot miss the wake-up.
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<Batch> items_;  // guarded by mu_
  int awake_;                // guarded by mu_: workers not waiting for a batch
  const int total_;
  bool closed_ = false;  // guarded by mu_
};

size_t BuildData::Copy(uint8_t* dst) const {
  size_t n = 0;
  for (auto b : blocks) {
    std::memcpy(dst + n, b.data(), b.size());
    n += b.size();
  }
  if (!index.empty()) std::memcpy(dst + n, index.data(), index.size());
  n += index.size();
  // Each length follows the bytes it measures, so the table can be read from its end.
  StoreBE32(dst + n, uint32_t(index.size()));
  n += 4;
  std::memcpy(dst + n, checksum.data(), checksum.size());
  n += checksum.size();
  StoreBE32(dst + n, uint32_t(checksum.size()));
  n += 4;
  return n;
}

Builder::Builder(Options opts) : opts_(std::move(opts)) {
  // A TableSize of 64 MiB (67108864) gives 63753420.
  opts_.tableCapacity = uint64_t(double(opts_.TableSize) * 0.95);
  const size_t first = size_t(std::min<uint64_t>(2 * opts_.TableSize, kMaxFirstChunk));
  alloc_ = opts_.AllocPool ? opts_.AllocPool->Get(first) : std::make_unique<Allocator>(first);
  startBlock();
  workersOn_ = opts_.Compression != options::CompressionType::kNone || opts_.DataKey != nullptr;
  if (workersOn_) {
    const int n = NumCPU();
    // The queue has to exist before the first thread, which calls Pop at once. With 8 CPUs it
    // holds 32 batches for 16 workers.
    queue_ = std::make_unique<Queue>(size_t(4 * n), 2 * n);
    workers_.reserve(size_t(2 * n));
    for (int i = 0; i < 2 * n; ++i) {
      workers_.emplace_back([this] {
        // One cipher per worker, so that threads share no cipher object.
        std::unique_ptr<CtrCipher> cipher;
        if (opts_.DataKey) {
          auto c = CtrCipher::New(opts_.DataKey->Data);
          if (!c) AssertFailed("Error while encrypting in Builder.encrypt: " + c.error().Message());
          cipher = std::make_unique<CtrCipher>(std::move(*c));
        }
        for (auto batch = queue_->Pop(); !batch.empty(); batch = queue_->Pop()) {
          for (BBlock* b : batch) handleBlock(b, cipher.get());
        }
      });
    }
  }
}

Builder::~Builder() { Close(); }

void Builder::Close() {
  if (closed_) return;
  closed_ = true;
  // Workers read and write blocks inside the arena, so they are joined before it is given up.
  stopWorkers();
  if (opts_.AllocPool) {
    opts_.AllocPool->Return(std::move(alloc_));
  } else {
    alloc_.reset();
  }
}

void* Builder::ownCipher() {
  if (opts_.DataKey && !cipher_) {
    auto c = CtrCipher::New(opts_.DataKey->Data);
    if (!c) AssertFailed("Error while encrypting in Builder.encrypt: " + c.error().Message());
    // Only the adding thread gets here, so creation on first use needs no lock. The
    // shared_ptr<void> keeps the deleter of the real type.
    cipher_ = std::make_shared<CtrCipher>(std::move(*c));
  }
  return cipher_.get();
}

// Runs from Done and again from Close; after Done, the second run finds no block to handle and no
// thread to join.
void Builder::stopWorkers() {
  if (queue_) {
    // Help with what is still queued, then let the workers go.
    for (BBlock* b : pending_) handleBlock(b, ownCipher());
    pending_.clear();
    for (auto batch = queue_->TryPop(); !batch.empty(); batch = queue_->TryPop()) {
      for (BBlock* b : batch) handleBlock(b, ownCipher());
    }
    queue_->Close();
  }
  // Joining also makes the workers' changes to the blocks visible to this thread.
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void Builder::startBlock() {
  cur_ = BBlock{};
  // A BlockSize of 4096 gives a 4352-byte buffer, which leaves some room past the target before
  // reserve has to move the block.
  cur_.cap = uint32_t(opts_.BlockSize < 0 ? 0 : opts_.BlockSize) + kBlockPadding;
  cur_.data = alloc_->Allocate(cur_.cap);
  entryOffsets_.clear();
}

// May move the block to a larger buffer, so pointers into cur_.data must be taken after the call.
// Capacity doubles up to kMaxBlockBuffer, but the need wins: with cap 4352, end 4000 and n 6000,
// doubling gives 8704 and the new capacity is 10000.
void Builder::reserve(uint32_t n) {
  const uint64_t need = uint64_t(cur_.end) + n;
  if (need <= cur_.cap) return;
  uint64_t grown = std::min<uint64_t>(uint64_t(cur_.cap) * 2, kMaxBlockBuffer);
  if (grown < need) grown = need;
  AssertTrue(grown < UINT32_MAX);
  uint8_t* bigger = alloc_->Allocate(size_t(grown));
  std::memcpy(bigger, cur_.data, cur_.end);
  cur_.data = bigger;
  cur_.cap = uint32_t(grown);
}

void Builder::append(const void* p, size_t n) {
  reserve(uint32_t(n));
  if (n != 0) std::memcpy(cur_.data + cur_.end, p, n);
  cur_.end += uint32_t(n);
}

bool Builder::shouldFinishBlock(std::string_view key, const ValueStruct& v) const {
  // A block takes its first entry whatever the size, so an entry larger than BlockSize gets a
  // block instead of closing empty ones.
  if (entryOffsets_.empty()) return false;
  // Estimates in 32 bits: header (6), offsets with the new entry, count (4), checksum sum (8)
  // and its length (4), and the IV of an encrypted block.
  const uint32_t entries = uint32_t(entryOffsets_.size()) + 1;
  // The whole key is counted, not the suffix left after prefix compression, so a shared prefix
  // makes the estimate high. With 4000 bytes used, 10 entries, a 20-byte key, a 50-byte value and
  // no data key it is 4000 + 6 + 20 + 50 + 44 + 16 = 4136, which closes a 4096-byte block.
  uint64_t estimated =
      uint64_t(cur_.end) + 6 + key.size() + v.EncodedSize() + 4 * entries + 4 + 8 + 4;
  if (opts_.DataKey) estimated += 16;
  AssertTrue(uint64_t(cur_.end) + estimated < UINT32_MAX);
  return estimated > uint64_t(opts_.BlockSize < 0 ? 0 : opts_.BlockSize);
}

void Builder::Add(std::string_view key, const ValueStruct& v, uint32_t valueLen) {
  addInternal(key, v, valueLen, false);
}

void Builder::AddStaleKey(std::string_view key, const ValueStruct& v, uint32_t valueLen) {
  staleDataSize_ += int64_t(key.size() + v.Value.size() + 8);
  addInternal(key, v, valueLen, true);
}

void Builder::addInternal(std::string_view key, const ValueStruct& v, uint32_t valueLen,
                          bool isStale) {
  if (shouldFinishBlock(key, v)) {
    // A stale key that forces a new block is charged once more; as that block's first key it is
    // also stored in the index.
    if (isStale) staleDataSize_ += int64_t(key.size() + 8);
    finishBlock();
    startBlock();
  }
  // One hash is kept per entry, repeats included, because the size of this vector also serves as
  // the key count in the index.
  keyHashes_.push_back(Hash(ParseKey(key)));
  if (uint64_t ts = ParseTs(key); ts > maxVersion_) maxVersion_ = ts;

  std::string_view suffix = key;
  size_t overlap = 0;
  if (entryOffsets_.empty()) {
    // Later entries and the index need the first key after the caller's bytes may be gone. A copy
    // apart from the block also stays put when reserve or handleBlock replaces cur_.data or its
    // list copy.
    uint8_t* copy = alloc_->Allocate(key.size());
    if (!key.empty()) std::memcpy(copy, key.data(), key.size());
    cur_.baseKey = std::string_view(reinterpret_cast<const char*>(copy), key.size());
  } else {
    const std::string_view base = cur_.baseKey;
    const size_t n = std::min(base.size(), key.size());
    while (overlap < n && base[overlap] == key[overlap]) ++overlap;
    suffix = key.substr(overlap);
  }
  // Each length is stored in two bytes.
  AssertTrue(overlap <= 0xFFFF && suffix.size() <= 0xFFFF);

  entryOffsets_.push_back(cur_.end);
  const uint32_t vlen = v.EncodedSize();
  reserve(uint32_t(4 + suffix.size() + vlen));
  uint8_t* p = cur_.data + cur_.end;
  // Low byte first, as BlockIterator::SetIdx reads it: an overlap of 300 is stored as 44, 1.
  p[0] = uint8_t(overlap);
  p[1] = uint8_t(overlap >> 8);
  p[2] = uint8_t(suffix.size());
  p[3] = uint8_t(suffix.size() >> 8);
  if (!suffix.empty()) std::memcpy(p + 4, suffix.data(), suffix.size());
  v.Encode(p + 4 + suffix.size());
  cur_.end += uint32_t(4 + suffix.size() + vlen);
  // Adds value-log bytes only; buildIndex adds the blocks and the index.
  onDiskSize_ += valueLen;
}

void Builder::finishBlock() {
  // Done calls this even when nothing was added; the block list then stays empty.
  if (entryOffsets_.empty()) return;
  const uint32_t m = uint32_t(entryOffsets_.size());
  // Room for the whole trailer is taken at once, so p stays valid to the end.
  reserve(4 * m + 4 + uint32_t(kChecksumSize) + 4);
  uint8_t* p = cur_.data + cur_.end;
  for (uint32_t off : entryOffsets_) {
    StoreLE32(p, off);
    p += 4;
  }
  StoreBE32(p, m);
  p += 4;
  cur_.end = uint32_t(p - cur_.data);
  // Covers the entries, offsets and count in raw form, the same range that ParseBlock exposes as
  // data. It is taken before compression and encryption, so a reader has to undo both before
  // checking it.
  Checksum c{int32_t(ChecksumAlgo::kCRC32C), CRC32C({cur_.data, cur_.end})};
  EncodeChecksum(c, p);
  StoreBE32(p + kChecksumSize, uint32_t(kChecksumSize));
  cur_.end += uint32_t(kChecksumSize) + 4;

  blockList_.push_back(cur_);
  uncompressedSize_.fetch_add(cur_.end, std::memory_order_relaxed);
  // Estimates the block's share of the index: the key rounded up to 4 bytes, plus 40. A 21-byte
  // key counts as 24 + 40 = 64.
  lenOffsets_ += uint32_t((cur_.baseKey.size() + 3) / 4 * 4 + 40);
  if (workersOn_) {
    // Counted before the block can reach a worker, so the subtraction in handleBlock cannot take
    // the counter below zero.
    pendingRaw_.fetch_add(cur_.end, std::memory_order_relaxed);
    pending_.push_back(&blockList_.back());
    if (pending_.size() >= kBatchBlocks) {
      for (BBlock* b : queue_->Push(std::move(pending_))) handleBlock(b, ownCipher());
      pending_.clear();
      // The old storage left with the batch.
      pending_.reserve(kBatchBlocks);
    }
  }
}

// Compresses, then encrypts, each into a new arena buffer, and points the block at the result. A
// block is handled once, by a worker or by the adding thread, so its fields need no lock; the
// arena, however, is used by several threads at once.
void Builder::handleBlock(BBlock* b, void* cipherPtr) {
  auto* cipher = static_cast<CtrCipher*>(cipherPtr);
  // b->end is overwritten below, and pendingRaw_ must drop by exactly what finishBlock added.
  const uint32_t rawEnd = b->end;
  std::span<const uint8_t> out(b->data, b->end);
  const size_t bound = MaxCompressedLen(opts_.Compression, b->end);
  if (opts_.Compression != options::CompressionType::kNone) {
    uint8_t* buf = alloc_->Allocate(bound);
    auto n = Compress(opts_.Compression, out, {buf, bound}, opts_.ZSTDCompressionLevel);
    if (!n) AssertFailed("Error while compressing block in table builder: " + n.error().Message());
    AssertTrue(*n <= bound);
    alloc_->Shrink(buf, bound, *n);
    out = {buf, *n};
  }
  if (cipher != nullptr) {
    uint8_t* buf = alloc_->Allocate(out.size() + kCipherIVSize);
    // The IV is stored after the encrypted bytes. Each block needs a fresh one, because in counter
    // mode a repeated IV under the same key repeats the key stream.
    uint8_t* iv = buf + out.size();
    if (auto err = core::RandomBytes({iv, kCipherIVSize})) {
      AssertFailed("Error while generating IV in Builder.encrypt: " + err.Message());
    }
    if (auto err = cipher->XOR({buf, out.size()}, out, {iv, kCipherIVSize})) {
      AssertFailed("Error while encrypting block in table builder.: " + err.Message());
    }
    out = {buf, out.size() + kCipherIVSize};
  }
  AssertTrue(out.size() <= bound + kBlockPadding + 1 + kCipherIVSize);
  b->data = const_cast<uint8_t*>(out.data());
  b->end = uint32_t(out.size());
  compressedSize_.fetch_add(b->end, std::memory_order_relaxed);
  // With relaxed ordering a reader may see one counter change before the other; ReachedCapacity
  // only needs an estimate.
  pendingRaw_.fetch_sub(rawEnd, std::memory_order_relaxed);
}

bool Builder::ReachedCapacity() const {
  // Blocks still waiting for a worker count at their raw size, so that the estimate does not lag
  // behind by the blocks in flight.
  const uint64_t blocks = workersOn_ ? uint64_t(compressedSize_.load(std::memory_order_relaxed)) +
                                           pendingRaw_.load(std::memory_order_relaxed)
                                     : uncompressedSize_.load(std::memory_order_relaxed);
  // Of the block being filled only the entry offsets count, so the estimate moves mainly when a
  // block is finished.
  const uint64_t estimate =
      uint64_t(blocks) + 4 * entryOffsets_.size() + 4 + 8 + 4 + 4 + uint64_t(lenOffsets_);
  return estimate > opts_.tableCapacity;
}

// REQUIRES: workers stopped, since b.end must be the stored size. Blocks lie back to back: sizes
// 1000 and 900 give offsets 0 and 1000 and a dataSize of 1900.
std::vector<uint8_t> Builder::buildIndex(std::span<const uint8_t> filter, uint32_t* dataSize) {
  flatbuffers::FlatBufferBuilder fbb(kIndexBuilderSize);
  std::vector<flatbuffers::Offset<fb::BlockOffset>> offsets;
  offsets.reserve(blockList_.size());
  uint32_t offset = 0;
  for (const BBlock& b : blockList_) {
    // FlatBuffers does not allow a vector to be created while a table is being built, so the key
    // comes before its BlockOffsetBuilder.
    auto key =
        fbb.CreateVector(reinterpret_cast<const uint8_t*>(b.baseKey.data()), b.baseKey.size());
    fb::BlockOffsetBuilder bo(fbb);
    bo.add_key(key);
    bo.add_offset(offset);
    bo.add_len(b.end);
    offsets.push_back(bo.Finish());
    offset += b.end;
  }
  *dataSize = offset;
  onDiskSize_ += offset;
  auto offsetsVec = fbb.CreateVector(offsets);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> bloom;
  if (!filter.empty()) bloom = fbb.CreateVector(filter.data(), filter.size());
  fb::TableIndexBuilder ti(fbb);
  ti.add_offsets(offsetsVec);
  if (!filter.empty()) ti.add_bloom_filter(bloom);
  ti.add_max_version(maxVersion_);
  ti.add_uncompressed_size(uncompressedSize_.load(std::memory_order_relaxed));
  ti.add_key_count(uint32_t(keyHashes_.size()));
  ti.add_on_disk_size(onDiskSize_);
  ti.add_stale_data_size(uint32_t(staleDataSize_));
  fbb.Finish(ti.Finish());

  // OnDiskSize also counts the index itself: rewrite the field in place.
  auto* root = fb::GetMutableTableIndex(fbb.GetBufferPointer());
  // The index size is known only after Finish. Mutation fails for a field absent from the buffer,
  // hence the assertion.
  AssertTrue(root->mutate_on_disk_size(root->on_disk_size() + uint32_t(fbb.GetSize())));
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

BuildData Builder::Done() {
  finishBlock();
  // Block sizes and addresses are final after this; the index and the views below depend on that.
  stopWorkers();
  BuildData bd;
  if (blockList_.empty()) return bd;

  std::vector<uint8_t> filter;
  if (opts_.BloomFalsePositive > 0) {
    // The clamp keeps the conversion to int from overflowing.
    const int bits = BloomBitsPerKey(int(std::min<size_t>(keyHashes_.size(), INT32_MAX)),
                                     opts_.BloomFalsePositive);
    AppendFilter(filter, keyHashes_, bits);
  }
  uint32_t dataSize = 0;
  bd.index = buildIndex(filter, &dataSize);
  if (opts_.DataKey) {
    std::array<uint8_t, kCipherIVSize> iv;
    if (auto err = core::RandomBytes(iv)) {
      AssertFailed("Error while generating IV in Builder.encrypt: " + err.Message());
    }
    const size_t n = bd.index.size();
    bd.index.resize(n + kCipherIVSize);
    // Encrypts in place. The spans are made after the resize, which may move the buffer, and stop
    // at n so that the IV stays readable.
    if (auto err = XORBlock({bd.index.data(), n}, {bd.index.data(), n}, opts_.DataKey->Data, iv)) {
      AssertFailed("Error while encrypting in Builder.encrypt: " + err.Message());
    }
    std::memcpy(bd.index.data() + n, iv.data(), iv.size());
  }
  // Taken over the stored form, IV included, so the index can be checked before it is decrypted.
  Checksum c{int32_t(ChecksumAlgo::kCRC32C), CRC32C(bd.index)};
  EncodeChecksum(c, bd.checksum.data());
  bd.blocks.reserve(blockList_.size());
  for (const BBlock& b : blockList_) bd.blocks.emplace_back(b.data, b.end);
  // The 8 stands for the two 4-byte lengths written by Copy.
  bd.Size = size_t(dataSize) + bd.index.size() + kChecksumSize + 8;
  return bd;
}

std::vector<uint8_t> Builder::Finish() {
  BuildData bd = Done();
  std::vector<uint8_t> out(bd.Size);
  // Copy writes its length fields even without blocks, so an empty table must return before it.
  if (bd.Size == 0) return out;
  const size_t n = bd.Copy(out.data());
  AssertTrue(n == bd.Size);
  return out;
}

}  // namespace ketradb::table
