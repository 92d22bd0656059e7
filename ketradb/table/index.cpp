/*
 * Turns the serialized index of a table into a TableIndex. Parse copies the bytes, verifies the
 * copy, and only then reads the block list, filter and counters from it. Block keys and the filter
 * are views into that copy, so they live exactly as long as the TableIndex that owns it.
 */
#include "ketradb/table/index.h"

#include <cstring>

#include "ketradb/fb/table_index_generated.h"

namespace ketradb::table {

core::Result<std::shared_ptr<const TableIndex>> TableIndex::Parse(std::span<const uint8_t> plain) {
  auto idx = std::make_shared<TableIndex>();
  idx->size_ = plain.size();
  // Rounded up to whole words plus one, so empty input still gets a buffer: 10 bytes take 3 words.
  idx->buf_.reset(new uint64_t[(plain.size() + 7) / 8 + 1]);
  auto* bytes = reinterpret_cast<uint8_t*>(idx->buf_.get());
  if (!plain.empty()) std::memcpy(bytes, plain.data(), plain.size());

  // Depth 64, and as many tables as the bytes could hold.
  flatbuffers::Verifier verifier(bytes, plain.size(), 64, plain.size() / 4 + 16);
  if (plain.size() < 8 || !fb::VerifyTableIndexBuffer(verifier)) {
    return core::Fail(core::Error::New("invalid table index"));
  }
  const fb::TableIndex* root = fb::GetTableIndex(bytes);
  // An absent offsets vector is accepted and gives a table with no blocks.
  if (const auto* offsets = root->offsets()) {
    idx->blocks_.reserve(offsets->size());
    for (const fb::BlockOffset* bo : *offsets) {
      if (bo == nullptr) return core::Fail(core::Error::New("invalid table index"));
      BlockHandle h;
      h.Offset = bo->offset();
      h.Len = bo->len();
      if (const auto* key = bo->key()) {
        h.Key = std::string_view(reinterpret_cast<const char*>(key->data()), key->size());
      }
      idx->blocks_.push_back(h);
    }
  }
  if (const auto* bloom = root->bloom_filter()) idx->bloom_ = {bloom->data(), bloom->size()};
  idx->maxVersion_ = root->max_version();
  idx->keyCount_ = root->key_count();
  idx->uncompressedSize_ = root->uncompressed_size();
  idx->onDiskSize_ = root->on_disk_size();
  idx->staleDataSize_ = root->stale_data_size();
  return std::shared_ptr<const TableIndex>(std::move(idx));
}

}  // namespace ketradb::table
