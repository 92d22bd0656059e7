#include "ketradb/value_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/fs/fault_fs.h"
#include "ketradb/key_registry.h"
#include "testing/temp_dir.h"

namespace ketradb {
namespace {

namespace stdfs = std::filesystem;

using ::testkit::Slurp;
using ::testkit::Spit;

Entry E(std::string_view key, std::string value, uint64_t ts = 1, uint8_t meta = 0) {
  Entry e;
  e.Key = KeyWithTs(key, ts);
  e.Value = std::move(value);
  e.meta = meta;
  return e;
}

class ValueLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt_ = DefaultOptions(dir_).WithLogger(nullptr);
    opt_.ValueLogFileSize = 1 << 20;
    opt_.ValueThreshold = 64;
    opt_.FS = ffs_;
    ASSERT_FALSE(checkAndSetOptions(opt_));
  }
  void TearDown() override {
    vlog_.reset();
    threshold_.reset();
  }

  void Open() {
    vlog_.reset();
    registry_.reset();
    auto kr = OpenKeyRegistry(KeyRegistryOptionsFrom(opt_));
    ASSERT_TRUE(kr.has_value()) << kr.error().Message();
    registry_ = std::move(*kr);
    threshold_ = std::make_unique<VlogThreshold>(opt_);
    auto v = ValueLog::Open(opt_, registry_.get(), threshold_.get());
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    vlog_ = std::move(*v);
  }

  // Writes one request and returns its pointers.
  std::vector<ValuePointer> Write(std::vector<Entry>& entries) {
    std::vector<ValuePointer> ptrs;
    const VlogWrite w{entries, &ptrs};
    EXPECT_FALSE(vlog_->Write(std::span(&w, 1)));
    return ptrs;
  }

  std::string ReadStr(const ValuePointer& vp) {
    auto r = vlog_->Read(vp);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::string(r->value()) : std::string();
  }

  std::vector<std::string> VlogNames() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      if (e.path().extension() == ".vlog") out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  ::testkit::TempDir tmp_{"vlog"};  // first: outlives every file the test opens
  const std::string dir_ = tmp_.path();
  std::shared_ptr<FaultFS> ffs_ = std::make_shared<FaultFS>();
  Options opt_;
  std::unique_ptr<KeyRegistry> registry_;
  std::unique_ptr<VlogThreshold> threshold_;
  std::unique_ptr<ValueLog> vlog_;
};

// With the default threshold of 1 MiB, a value one byte shorter stays inline.
TEST_F(ValueLogTest, DefaultThresholdEdge) {
  opt_ = DefaultOptions(dir_).WithLogger(nullptr);
  opt_.ValueLogFileSize = 4 << 20;
  ASSERT_FALSE(checkAndSetOptions(opt_));
  ASSERT_EQ(opt_.ValueThreshold, 1048576);
  Open();
  std::vector<Entry> entries = {E("inline", std::string(1048575, 'i')),
                                E("big", std::string(1048576, 'b'), 1, kMetaTxnMember)};
  auto ptrs = Write(entries);
  ASSERT_EQ(ptrs.size(), 2u);
  EXPECT_TRUE(ptrs[0].IsZero());
  ASSERT_FALSE(ptrs[1].IsZero());
  EXPECT_EQ(ptrs[1].Fid, 1u);
  EXPECT_EQ(ptrs[1].Offset, kLogFileHeaderSize);
  EXPECT_EQ(ptrs[1].Len, LogEntrySize(entries[1].Key.size(), 1048576, 0));
  EXPECT_EQ(entries[0].valThreshold, 1048576);
  EXPECT_EQ(ReadStr(ptrs[1]), entries[1].Value);
  // The entry carries no transaction bit in the value log.
  EXPECT_EQ(uint8_t(Slurp(dir_ + "/000001.vlog")[kLogFileHeaderSize]), 0);
}

TEST_F(ValueLogTest, FilesAcrossReopens) {
  Open();
  EXPECT_EQ(VlogNames(), std::vector<std::string>{"000001.vlog"});
  std::vector<Entry> entries = {E("a", std::string(100, 'a')), E("b", std::string(200, 'b'))};
  auto ptrs = Write(entries);
  ASSERT_FALSE(vlog_->Close());
  const uint64_t end1 = stdfs::file_size(dir_ + "/000001.vlog");
  EXPECT_EQ(end1, ptrs[1].Offset + ptrs[1].Len);

  Open();  // recovers 1, starts 2
  EXPECT_EQ(vlog_->MaxFid(), 2u);
  EXPECT_EQ(ReadStr(ptrs[0]), std::string(100, 'a'));
  ASSERT_FALSE(vlog_->Close());  // 2 holds nothing but its header
  EXPECT_EQ(stdfs::file_size(dir_ + "/000002.vlog"), kLogFileHeaderSize);

  Open();  // 2 is the highest: kept and recovered; starts 3
  Open();  // 2 is header-only and not the highest: deleted; 3 likewise kept; starts 4
  EXPECT_EQ(VlogNames(), (std::vector<std::string>{"000001.vlog", "000003.vlog", "000004.vlog"}));
  EXPECT_EQ(vlog_->MaxFid(), 4u);

  // Half an entry at the tail of the highest file is cut at open.
  std::vector<Entry> more = {E("c", std::string(300, 'c')), E("d", std::string(300, 'd'))};
  auto p2 = Write(more);
  ASSERT_FALSE(vlog_->Close());
  const std::string path4 = dir_ + "/000004.vlog";
  std::string bytes = Slurp(path4);
  ASSERT_EQ(bytes.size(), p2[1].Offset + p2[1].Len);
  Spit(path4, bytes.substr(0, p2[1].Offset + p2[1].Len / 2));
  Open();
  EXPECT_EQ(stdfs::file_size(path4), p2[1].Offset);
  EXPECT_EQ(ReadStr(p2[0]), std::string(300, 'c'));
  EXPECT_EQ(vlog_->MaxFid(), 5u);

  // A read-only open changes nothing and reads what is there.
  ASSERT_FALSE(vlog_->Close());
  const auto names = VlogNames();
  opt_.ReadOnly = true;
  Open();
  EXPECT_EQ(VlogNames(), names);
  EXPECT_EQ(ReadStr(p2[0]), std::string(300, 'c'));
}

TEST_F(ValueLogTest, ReadChecks) {
  Open();
  std::vector<Entry> entries = {E("k", std::string(100, 'v'))};
  auto ptrs = Write(entries);
  const ValuePointer vp = ptrs[0];

  ValuePointer past = vp;
  past.Offset = vlog_->WritableOffset();
  auto r = vlog_->Read(past);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Invalid value pointer offset: " + std::to_string(past.Offset) +
                " greater than current offset: " + std::to_string(past.Offset));
  r = vlog_->Read(ValuePointer{.Fid = 9, .Len = vp.Len, .Offset = vp.Offset});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "file with ID: 9 not found");
  r = vlog_->Read(ValuePointer{.Fid = 1, .Len = 3, .Offset = vp.Offset});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("Invalid read: Len: 3", 0), 0u) << r.error().Message();
  ASSERT_FALSE(vlog_->Close());

  // Flip one value byte on disk; reopen (the file is no longer the one being appended to).
  const std::string path = dir_ + "/000001.vlog";
  std::string bytes = Slurp(path);
  bytes[vp.Offset + vp.Len - 4 - 1] ^= 0x20;
  Spit(path, bytes);
  opt_.AcceptLogDamage = true;  // the damaged entry is the file's last: a torn tail anyway
  opt_.ReadOnly = true;
  Open();
  std::string got = ReadStr(vp);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_NE(got, std::string(100, 'v'));
  opt_.VerifyValueChecksum = true;
  Open();
  r = vlog_->Read(vp);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrChecksumMismatch)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "value corrupted for vp: {Fid:1 Len:" + std::to_string(vp.Len) +
                                     " Offset:20} err: checksum mismatch");
  r = vlog_->Read(ValuePointer{.Fid = 1, .Len = 1000, .Offset = vp.Offset});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrEOF));
}

TEST_F(ValueLogTest, RolloverEncryptionAndCrash) {
  opt_.EncryptionKey.assign(16, 0x11);
  opt_.ValueLogMaxEntries = 2;
  opt_.SyncWrites = true;
  Open();
  std::vector<ValuePointer> all;
  std::vector<std::string> values;
  for (int i = 0; i < 4; ++i) {
    // Odd ones long enough to be written through the file rather than stored into the mapping.
    const size_t len = i % 2 ? kWriteThroughMin + i : 100 + i;
    std::vector<Entry> entries = {E("k" + std::to_string(i), std::string(len, 'a' + i))};
    values.push_back(entries[0].Value);
    auto p = Write(entries);
    all.push_back(p[0]);
  }
  // A file rolls over once it holds more than 2 entries.
  EXPECT_EQ(all[2].Fid, 1u);
  EXPECT_EQ(all[3].Fid, 2u);
  EXPECT_EQ(Slurp(dir_ + "/000001.vlog").find(std::string(100, 'a')), std::string::npos);
  EXPECT_EQ(Slurp(dir_ + "/000001.vlog").find(std::string(1000, 'b')), std::string::npos);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(ReadStr(all[i]), values[i]);

  // A crash keeps every synced value.
  vlog_.reset();
  registry_.reset();
  ASSERT_FALSE(ffs_->DropUnsyncedData());
  Open();
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(ReadStr(all[i]), values[i]);
  EXPECT_EQ(vlog_->MaxFid(), 3u);
}

// With synchronous writes a batch whose values could not be written back is not acknowledged.
TEST_F(ValueLogTest, FailedSyncFailsTheBatch) {
  opt_.SyncWrites = true;
  Open();
  ffs_->FailOn(FsOp::kMsync, ".vlog");
  std::vector<Entry> entries = {E("k", std::string(100, 'v'))};
  std::vector<ValuePointer> ptrs;
  const VlogWrite w{entries, &ptrs};
  core::Error err = vlog_->Write(std::span(&w, 1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrInjected)) << err.Message();
  EXPECT_FALSE(vlog_->Write(std::span(&w, 1)));  // the next sync covers both
  EXPECT_EQ(ReadStr(ptrs[0]), std::string(100, 'v'));
}

TEST_F(ValueLogTest, DiscardStats) {
  Open();
  DiscardStats* ds = vlog_->discard_stats();
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->NextEmptySlot(), 0u);
  EXPECT_EQ(ds->Update(7, 0), 0);
  EXPECT_EQ(ds->Update(7, -1), 0);
  EXPECT_EQ(ds->NextEmptySlot(), 0u);  // nothing added for a new file with n <= 0
  EXPECT_EQ(ds->Update(7, 100), 100);
  EXPECT_EQ(ds->NextEmptySlot(), 1u);
  vlog_->UpdateDiscardStats({{3, 30}, {7, 5}});
  EXPECT_EQ(ds->Update(7, 0), 105);
  using Slots = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(ds->Slots(), (Slots{{3, 30}, {7, 105}}));
  EXPECT_EQ(ds->Update(3, -5), 0);
  EXPECT_EQ(ds->Slots(), (Slots{{3, 0}, {7, 105}}));
  ASSERT_FALSE(vlog_->Close());

  const std::string bytes = Slurp(dir_ + "/DISCARD");
  ASSERT_EQ(bytes.size(), kDiscardFileSize);
  EXPECT_EQ(bytes.substr(0, 32), std::string("\0\0\0\0\0\0\0\3\0\0\0\0\0\0\0\0"
                                             "\0\0\0\0\0\0\0\7\0\0\0\0\0\0\0\x69",
                                             32));
  Open();
  EXPECT_EQ(vlog_->discard_stats()->Slots(), (Slots{{3, 0}, {7, 105}}));

  // Growth: doubling once the slots fill the file.
  ds = vlog_->discard_stats();
  const uint64_t fill = kDiscardFileSize / kDiscardSlotSize;
  for (uint64_t fid = 100; fid < 100 + fill; ++fid) ds->Update(fid, 1);
  EXPECT_EQ(ds->NextEmptySlot(), fill + 2);
  ASSERT_FALSE(vlog_->Close());
  EXPECT_EQ(stdfs::file_size(dir_ + "/DISCARD"), 2 * kDiscardFileSize);
}

TEST_F(ValueLogTest, AdaptiveThreshold) {
  opt_.MemTableSize = 64 << 20;
  opt_.ValueThreshold = 1000;
  opt_.VLogPercentile = 0.9;
  ASSERT_FALSE(checkAndSetOptions(opt_));
  VlogThreshold t(opt_);
  ASSERT_EQ(t.Bounds().size(), 1024u);
  EXPECT_EQ(t.Bounds().front(), 1000);
  EXPECT_EQ(t.Bounds().back(), 1 << 20);
  EXPECT_EQ(t.Current(), 1000);
  std::vector<int64_t> sizes(100, 10);  // 90% of values are tiny, 10% huge
  for (int i = 0; i < 10; ++i) sizes[i] = 900000;
  t.Record(sizes);
  EXPECT_EQ(t.Current(), 1000);
  std::vector<int64_t> big(1000, 500000);
  t.Record(big);
  EXPECT_GT(t.Current(), 500000);
  EXPECT_LT(t.Current(), 502000);
  t.Clear(opt_);
  EXPECT_EQ(t.Current(), 1000);

  // Through the listener task.
  t.Start();
  t.Update(std::vector<int64_t>(10, 700000));
  t.Stop();  // applies what is queued
  EXPECT_GT(t.Current(), 700000);

  // The fixed threshold (percentile 0) never moves.
  opt_.VLogPercentile = 0;
  VlogThreshold fixed(opt_);
  fixed.Record(big);
  EXPECT_EQ(fixed.Current(), 1000);
}

}  // namespace
}  // namespace ketradb
