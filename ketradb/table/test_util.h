/*
 * BuildFile and BuildInMemory feed an ordered map into a Builder and open the result with the same
 * options, so a test's map is also its expected content. The returned table carries a reference
 * that the test has to give up itself.
 */
#pragma once
// Helpers shared by the table tests: options, data keys, temporary directories and a builder of
// tables from (key, value) lists.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/table/builder.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/table.h"
#include "testing/temp_dir.h"

namespace ketradb::table::testing {

inline std::shared_ptr<const ketradb::DataKey> TestDataKey(size_t len = 32) {
  auto k = std::make_shared<ketradb::DataKey>();
  k->KeyId = 1;
  // Byte i is i * 7 + 3, so the key starts 3, 10, 17, and a shorter key is the beginning of a
  // longer one.
  for (size_t i = 0; i < len; ++i) k->Data.push_back(uint8_t(i * 7 + 3));
  k->Iv.assign(16, 9);
  return k;
}

inline Options TestOptions(options::CompressionType c = options::CompressionType::kNone,
                           bool encrypted = false, int blockSize = 4096) {
  Options o;
  o.BlockSize = blockSize;
  o.BloomFalsePositive = 0.01;
  o.TableSize = 2 << 20;
  o.Compression = c;
  o.MetricsEnabled = false;
  // An encrypted table refuses to open without an index cache, so both are set together.
  if (encrypted) {
    o.DataKey = TestDataKey();
    o.IndexCache = std::make_shared<IndexCache>(IndexCache::Options{.MaxCost = 64 << 20});
  }
  return o;
}

using ::testkit::TempDir;  // a temporary directory removed with its contents

using Entries =
    std::map<std::string, std::string, decltype([](const std::string& a, const std::string& b) {
               // CompareKeys makes the map hand versioned keys to the Builder in table order;
               // plain string order could differ.
               return CompareKeys(a, b) < 0;
             })>;

// Sorted entries: versioned key -> value bytes (stored inline, meta 0).
inline void AddAll(Builder& b, const Entries& entries) {
  for (const auto& [k, v] : entries) {
    ValueStruct vs;
    vs.Value = v;
    b.Add(k, vs, 0);
  }
}

inline Table* BuildInMemory(const Entries& entries, const Options& opts, uint64_t id = 1) {
  Builder b(opts);
  AddAll(b, entries);
  auto bytes = b.Finish();
  b.Close();
  auto t = Table::OpenInMemory(std::move(bytes), id, opts);
  EXPECT_TRUE(t) << t.error().Message();
  // A failed open is recorded by EXPECT and gives nullptr, which callers test with ASSERT_NE
  // before use.
  return t ? *t : nullptr;
}

inline Table* BuildFile(const Entries& entries, const Options& opts, const std::string& dir,
                        uint64_t id) {
  Builder b(opts);
  AddAll(b, entries);
  auto t = Table::Create(NewFilename(id, dir), b);
  b.Close();
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : nullptr;
}

}  // namespace ketradb::table::testing
