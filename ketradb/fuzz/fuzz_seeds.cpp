// Writes seed inputs for the engine's fuzz targets: `ketradb_fuzz_seeds <dir>` creates
// <dir>/<target>/<seed> for the targets manifest, manifest_change, key_registry, log_entry,
// value, table and block (the fuzz executable <target>_fuzz reads <dir>/<target>). Seeds are made
// with the engine's own encoders, so they stay valid inputs as the formats are written, and each
// target starts from files that reach its deeper paths (records, keys, entries) at once.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ketradb/base/log_entry.h"
#include "ketradb/base/value_pointer.h"
#include "ketradb/base/value_struct.h"
#include "ketradb/key_registry_format.h"
#include "ketradb/manifest_format.h"
#include "ketradb/table/builder.h"

namespace ketradb {
namespace {

namespace fs = std::filesystem;
using options::CompressionType;

// The keys the fuzz targets use (see key_registry_fuzz.cpp and log_entry_fuzz.cpp).
constexpr uint8_t kRegistryMaster[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint8_t kLogKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr uint8_t kLogIV[kBaseIVSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

class Seeds {
 public:
  explicit Seeds(fs::path dir) : dir_(std::move(dir)) {}

  void Write(const std::string& target, const std::string& name, const std::vector<uint8_t>& b) {
    const fs::path d = dir_ / target;
    fs::create_directories(d);
    std::ofstream out(d / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!out) failed_ = true;
  }
  void Write(const std::string& target, const std::string& name, const std::string& b) {
    Write(target, name, std::vector<uint8_t>(b.begin(), b.end()));
  }
  bool failed() const { return failed_; }

 private:
  fs::path dir_;
  bool failed_ = false;
};

void ManifestSeeds(Seeds& s) {
  s.Write("manifest", "new", BuildManifestFile(Manifest{}, 0));
  std::vector<uint8_t> f;
  AppendManifestHeader(f, 7);
  AppendManifestRecord(f, {newCreateChange(1, 0, 0, CompressionType::kSnappy),
                           newCreateChange(2, 1, 3, CompressionType::kZSTD)});
  AppendManifestRecord(f, {newDeleteChange(1), newCreateChange(5, 6, 0, CompressionType::kNone)});
  AppendManifestRecord(f, {newDeleteChange(9)});
  s.Write("manifest", "three-records", f);
  f.resize(f.size() - 3);
  s.Write("manifest", "torn", f);

  std::vector<uint8_t> set;
  EncodeChangeSet(set, {newCreateChange(4, 2, 1, CompressionType::kSnappy), newDeleteChange(4)});
  s.Write("manifest_change", "create-delete", set);
  set.clear();
  EncodeChangeSet(set, {});
  s.Write("manifest_change", "empty", set);
  // One change with a size field of 40 and 8 trailing bytes.
  set.clear();
  EncodeChangeSet(set, {newCreateChange(8, 3, 0, CompressionType::kZSTD)});
  set[4] = 40;
  set.insert(set.end(), 8, 0xAB);
  s.Write("manifest_change", "size-40", set);
}

void KeyRegistrySeeds(Seeds& s) {
  const uint8_t iv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                          0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  if (auto plain = BuildKeyRegistry(iv, {}, {})) s.Write("key_registry", "plain-empty", *plain);
  DataKeyMap keys;
  for (uint64_t id : {1, 2}) {
    auto k = std::make_shared<DataKey>();
    k->KeyId = id;
    k->Data.assign(16, static_cast<uint8_t>(id));
    k->Iv.assign(16, static_cast<uint8_t>(0x10 + id));
    k->CreatedAt = 1767225600 + static_cast<int64_t>(id);
    keys[id] = k;
  }
  if (auto sealed = BuildKeyRegistry(iv, kRegistryMaster, keys)) {
    s.Write("key_registry", "sealed-two-keys", *sealed);
  }
}

std::string LogFile(bool encrypted) {
  std::string f(20, '\0');
  if (encrypted) {
    f[0] = 1;  // the fuzz target decrypts when the first byte is odd
    f.replace(8, kBaseIVSize, reinterpret_cast<const char*>(kLogIV), kBaseIVSize);
  }
  KVCipher cipher;
  if (encrypted) {
    if (auto c = NewLogCipher(kLogKey, std::span<const uint8_t, kBaseIVSize>(kLogIV))) cipher = *c;
  }
  const std::string k1 = std::string("swap/1") + std::string(7, '\xFF') + '\xFA';
  const std::string k2 = std::string("swap/2") + std::string(7, '\xFF') + '\xFA';
  const std::string txn = std::string("!ketrdb!txn") + std::string(7, '\xFF') + '\xFA';
  auto add = [&](const std::string& key, const std::string& value, uint8_t meta, uint64_t exp) {
    (void)EncodeLogEntry(&f, key, value, meta, 0x11, exp, static_cast<uint32_t>(f.size()), cipher);
  };
  add(k1, "hello", 0x40, 300);
  add(k2, std::string(200, 'v'), 0x40, 0);
  add(txn, "5", 0x80, 0);
  f.append(kMaxHeaderSize, '\0');  // the zero header the writer leaves after the last entry
  return f;
}

void LogEntrySeeds(Seeds& s) {
  s.Write("log_entry", "plain", LogFile(false));
  s.Write("log_entry", "encrypted", LogFile(true));
}

void ValueSeeds(Seeds& s) {
  s.Write("value", "pointer", [] {
    const auto b = ValuePointer{7, 0x1234, 20}.Encode();
    return std::vector<uint8_t>(b.begin(), b.end());
  }());
  ValueStruct vs;
  vs.Meta = 0x02;
  vs.ExpiresAt = 300;
  const auto p = ValuePointer{7, 0x1234, 20}.Encode();
  vs.Value = std::string_view(reinterpret_cast<const char*>(p.data()), p.size());
  std::vector<uint8_t> b(vs.EncodedSize());
  vs.Encode(b.data());
  s.Write("value", "record-with-pointer", b);
  s.Write("value", "tombstone", std::vector<uint8_t>{0x01, 0x09, 0x00});
}

// Tables in every compression, plain and with the table target's data key (16 bytes of 0x42),
// in small blocks; the first byte is the target's mode byte (see table_fuzz.cpp). The block
// target gets the raw blocks of a plain table.
void TableSeeds(Seeds& s) {
  for (int mode : {0x00, 0x01, 0x02, 0x05, 0x22, 0x10, 0x31, 0x1E}) {
    table::Options o;
    o.MetricsEnabled = false;
    o.BlockSize = 128;
    o.BloomFalsePositive = 0.01;
    o.Compression = CompressionType((mode & 3) == 3 ? 1 : (mode & 3));
    if (mode & 0x10) {
      auto key = std::make_shared<DataKey>();
      key->KeyId = 1;
      key->Data.assign(16, 0x42);
      o.DataKey = key;
    }
    table::Builder b(o);
    for (int i = 0; i < 40; ++i) {
      ValueStruct v;
      const std::string value = "value-" + std::to_string(i * 7);
      v.Value = value;
      v.ExpiresAt = uint64_t(i % 3) * 300;
      const std::string user = "key" + std::to_string(1000 + i);
      std::string key = user + std::string(8, '\0');
      for (int j = 0; j < 8; ++j) key[user.size() + size_t(j)] = char(0xFF - (j == 7 ? i % 4 : 0));
      b.Add(key, v, 0);
    }
    if (mode == 0) {
      table::BuildData bd = b.Done();
      for (size_t i = 0; i < bd.blocks.size() && i < 4; ++i) {
        s.Write("block", "block-" + std::to_string(i),
                std::vector<uint8_t>(bd.blocks[i].begin(), bd.blocks[i].end()));
      }
      std::vector<uint8_t> bytes(1 + bd.Size, uint8_t(mode));
      bd.Copy(bytes.data() + 1);
      s.Write("table", "mode-00", bytes);
      continue;
    }
    std::vector<uint8_t> bytes = b.Finish();
    bytes.insert(bytes.begin(), uint8_t(mode));
    char name[16];
    std::snprintf(name, sizeof(name), "mode-%02x", mode);
    s.Write("table", name, bytes);
  }
}

}  // namespace
}  // namespace ketradb

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  ketradb::Seeds s(argv[1]);
  ketradb::ManifestSeeds(s);
  ketradb::KeyRegistrySeeds(s);
  ketradb::LogEntrySeeds(s);
  ketradb::ValueSeeds(s);
  ketradb::TableSeeds(s);
  if (s.failed()) {
    std::fprintf(stderr, "%s: could not write the seeds under %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
