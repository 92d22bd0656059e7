// Arbitrary bytes as a table file: opening must fail with an error or give a table whose every
// iteration and seek ends (with an error or at the end) without a crash or an out-of-bounds read.
//
// The first byte chooses the options: bits 0-1 the compression, bits 2-3 the checksum mode, bit 4
// a data key (then the rest is read as an encrypted table), bit 5 a block cache.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ketradb/table/iterator.h"
#include "ketradb/table/table.h"

namespace {
using ketradb::DataKey;
using ketradb::OwnedBytes;
namespace options = ketradb::options;
using namespace ketradb::table;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  Options o;
  o.MetricsEnabled = false;
  o.BlockSize = 4096;
  o.Compression = options::CompressionType((mode & 3) == 3 ? 1 : (mode & 3));
  o.ChkMode = options::ChecksumVerificationMode((mode >> 2) & 3);
  if (mode & 0x10) {
    auto key = std::make_shared<DataKey>();
    key->KeyId = 1;
    key->Data.assign(16, 0x42);
    o.DataKey = key;
    o.IndexCache = std::make_shared<IndexCache>(IndexCache::Options{.MaxCost = 1 << 20});
  }
  if (mode & 0x20) {
    o.BlockCache = std::make_shared<BlockCache>(BlockCache::Options{.MaxCost = 1 << 20});
  }
  auto t = Table::OpenInMemory(std::vector<uint8_t>(data + 1, data + size), 1, o);
  if (!t) return 0;
  Table* table = *t;
  std::vector<std::string> keys;
  for (int opt : {0, REVERSED, NOCACHE, REVERSED | NOCACHE}) {
    auto it = table->NewIterator(opt);
    size_t n = 0;
    for (it->Rewind(); it->Valid() && n < 100000; it->Next(), ++n) {
      if (keys.size() < 64) keys.emplace_back(it->Key());
      (void)it->Value();
    }
    (void)it->Err();
    (void)it->Close();
  }
  keys.emplace_back(table->Smallest());
  keys.emplace_back(table->Biggest());
  keys.emplace_back("");
  keys.emplace_back(std::string(20, '\xFF'));
  for (int opt : {0, REVERSED}) {
    auto it = table->NewIterator(opt);
    for (const auto& k : keys) {
      it->Seek(k);
      for (int i = 0; i < 3 && it->Valid(); ++i) it->Next();
    }
    (void)it->Close();
  }
  (void)table->VerifyChecksum();
  (void)table->DoesNotHave(0x1234);
  (void)table->StaleDataSize();
  (void)table->DecrRef();
  return 0;
}
