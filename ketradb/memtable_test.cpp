#include "ketradb/memtable.h"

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

ValueStruct V(std::string_view value, uint8_t meta = 0) {
  ValueStruct v;
  v.Meta = meta;
  v.Value = value;
  return v;
}

class MemTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt_ = DefaultOptions(dir_).WithLogger(nullptr);
    opt_.MemTableSize = 1 << 16;
    opt_.ValueThreshold = 1024;
    opt_.FS = ffs_;
    ASSERT_FALSE(checkAndSetOptions(opt_));
  }
  void OpenRegistry() {
    auto kr = OpenKeyRegistry(KeyRegistryOptionsFrom(opt_));
    ASSERT_TRUE(kr.has_value()) << kr.error().Message();
    registry_ = std::move(*kr);
  }

  // Closes `mt` keeping its log, drops what was never synced (a crash) and reopens the memtables
  // into `opened`, expecting that one log replayed.
  void CrashAndReopen(std::unique_ptr<MemTable> mt, OpenedMemTables* opened) {
    mt->KeepLog();
    mt.reset();
    registry_.reset();
    ASSERT_FALSE(ffs_->DropUnsyncedData());
    OpenRegistry();
    auto r = OpenMemTables(opt_, registry_.get());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->imm.size(), 1u);
    *opened = std::move(*r);
  }
  std::unique_ptr<MemTable> NewMT(uint32_t fid) {
    auto mt = NewMemTable(opt_, registry_.get(), fid);
    EXPECT_TRUE(mt.has_value()) << mt.error().Message();
    return mt ? std::move(*mt) : nullptr;
  }

  // One transaction at `ts`: its members, then its end marker.
  void PutTxn(MemTable& mt, uint64_t ts, const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
      ASSERT_FALSE(mt.Put(KeyWithTs(k, ts), V("v-" + k, kMetaTxnMember)));
    }
    const Entry end = TxnEndMarker(ts);
    ASSERT_FALSE(mt.Put(end.Key, V(end.Value, end.meta)));
  }

  // The user keys held by a replayed memtable, in order.
  static std::vector<std::string> Keys(MemTable& mt) {
    std::vector<std::string> out;
    auto it = mt.sl()->NewIterator();
    for (it.SeekToFirst(); it.Valid(); it.Next()) out.emplace_back(ParseKey(it.Key()));
    return out;
  }

  ::testkit::TempDir tmp_{"memtable"};  // first: outlives every file the test opens
  const std::string dir_ = tmp_.path();
  std::shared_ptr<FaultFS> ffs_ = std::make_shared<FaultFS>();
  Options opt_;
  std::unique_ptr<KeyRegistry> registry_;
};

TEST_F(MemTableTest, LogLayoutAndReplay) {
  OpenRegistry();
  auto mt = NewMT(7);
  ASSERT_TRUE(mt);
  const std::string path = MemTableFilePath(dir_, 7);
  EXPECT_EQ(path, dir_ + "/00007.mem");
  EXPECT_EQ(stdfs::file_size(path), uint64_t(2 * opt_.MemTableSize));
  EXPECT_EQ(mt->wal()->WriteAt(), kLogFileHeaderSize);

  ASSERT_FALSE(mt->Put(KeyWithTs("solo", 3), V("plain")));
  PutTxn(*mt, 5, {"a", "b"});
  EXPECT_EQ(mt->MaxVersion(), 5u);
  EXPECT_EQ(Keys(*mt), (std::vector<std::string>{"a", "b", "solo"}));  // no end marker inside
  const uint32_t end = mt->wal()->WriteAt();
  ASSERT_FALSE(mt->SyncWAL());

  const std::string bytes = Slurp(path);
  EXPECT_EQ(bytes.substr(0, 8), std::string(8, '\0'));  // data key 0: not encrypted
  EXPECT_EQ(bytes.substr(end, 22), std::string(22, '\0'));
  EXPECT_NE(bytes.find("plain"), std::string::npos);

  mt->KeepLog();
  mt.reset();
  ASSERT_TRUE(stdfs::exists(path));

  auto opened = OpenMemTables(opt_, registry_.get());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->next_fid, 8u);
  ASSERT_EQ(opened->imm.size(), 1u);
  MemTable& re = *opened->imm[0];
  EXPECT_EQ(Keys(re), (std::vector<std::string>{"a", "b", "solo"}));
  EXPECT_EQ(re.MaxVersion(), 5u);
  EXPECT_EQ(re.sl()->Get(KeyWithTs("a", 9)).Meta, kMetaTxnMember);  // stored exactly
  EXPECT_EQ(stdfs::file_size(path), end);                           // cut at the valid end

  // Dropping the last reference of a replayed memtable deletes its log.
  opened->imm.clear();
  EXPECT_FALSE(stdfs::exists(path));

  // An existing file is never reused for a new memtable.
  Spit(MemTableFilePath(dir_, 9), "");
  auto again = NewMemTable(opt_, registry_.get(), 9);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "File " + MemTableFilePath(dir_, 9) + " already exists");
}

// A transaction whose end marker never reached the log is dropped whole and cut off; so is
// everything of a crash that was not synced, while every synced transaction survives.
TEST_F(MemTableTest, TornTransactionsAndCrashes) {
  OpenRegistry();
  {
    auto mt = NewMT(1);
    PutTxn(*mt, 2, {"k1", "k2"});
    const uint32_t complete = mt->wal()->WriteAt();
    ASSERT_FALSE(mt->Put(KeyWithTs("k3", 4), V("x", kMetaTxnMember)));
    ASSERT_FALSE(mt->Put(KeyWithTs("k4", 4), V("y", kMetaTxnMember)));  // no end marker
    mt->KeepLog();
    mt.reset();
    auto opened = OpenMemTables(opt_, registry_.get());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    ASSERT_EQ(opened->imm.size(), 1u);
    EXPECT_EQ(Keys(*opened->imm[0]), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(stdfs::file_size(MemTableFilePath(dir_, 1)), complete);
    opened->imm.clear();
  }
  {
    auto mt = NewMT(2);
    PutTxn(*mt, 10, {"s1", "s2"});
    ASSERT_FALSE(mt->Put(KeyWithTs("s3", 11), V("z")));
    ASSERT_FALSE(mt->SyncWAL());
    PutTxn(*mt, 12, {"lost1", "lost2"});  // never synced
    OpenedMemTables opened;
    ASSERT_NO_FATAL_FAILURE(CrashAndReopen(std::move(mt), &opened));
    EXPECT_EQ(Keys(*opened.imm[0]), (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_EQ(opened.next_fid, 3u);
  }
}

// With SyncWrites the log's entries are staged in memory and reach the file at the sync (one
// write per batch), long ones too; a close writes what is staged, and a crash keeps exactly what
// was synced.
TEST_F(MemTableTest, SyncedLogWritesItsEntriesAtTheSync) {
  opt_.SyncWrites = true;
  OpenRegistry();
  const std::string path = MemTableFilePath(dir_, 1);
  const std::string long_value(5000, 'L');
  {
    auto mt = NewMT(1);
    PutTxn(*mt, 2, {"a"});
    ASSERT_FALSE(mt->Put(KeyWithTs("big", 3), V(long_value, kMetaTxnMember)));
    const Entry end = TxnEndMarker(3);
    ASSERT_FALSE(mt->Put(end.Key, V(end.Value, end.meta)));
    EXPECT_EQ(Slurp(path).find("v-a"), std::string::npos);  // staged, not in the file yet
    const uint32_t synced = mt->wal()->WriteAt();
    ASSERT_FALSE(mt->SyncWAL());
    const std::string bytes = Slurp(path);
    EXPECT_NE(bytes.find("v-a"), std::string::npos);
    EXPECT_NE(bytes.find(long_value), std::string::npos);
    EXPECT_EQ(bytes.substr(synced, 22), std::string(22, '\0'));

    PutTxn(*mt, 4, {"closed"});  // staged; the close writes it (without a sync)
    mt->KeepLog();
    mt.reset();
    auto opened = OpenMemTables(opt_, registry_.get());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    ASSERT_EQ(opened->imm.size(), 1u);
    EXPECT_EQ(Keys(*opened->imm[0]), (std::vector<std::string>{"a", "big", "closed"}));
    EXPECT_EQ(opened->imm[0]->sl()->Get(KeyWithTs("big", 9)).Value, long_value);
    opened->imm.clear();
  }
  {
    auto mt = NewMT(2);
    PutTxn(*mt, 10, {"s1", "s2"});
    ASSERT_FALSE(mt->SyncWAL());
    PutTxn(*mt, 12, {"lost1", "lost2"});  // never synced
    OpenedMemTables opened;
    ASSERT_NO_FATAL_FAILURE(CrashAndReopen(std::move(mt), &opened));
    EXPECT_EQ(Keys(*opened.imm[0]), (std::vector<std::string>{"s1", "s2"}));
  }
}

// A checksum broken in the middle of the log, with whole entries after it, stops the open and
// leaves the file alone, unless the operator accepts the loss.
TEST_F(MemTableTest, DamageInTheMiddle) {
  OpenRegistry();
  auto mt = NewMT(1);
  ASSERT_FALSE(mt->Put(KeyWithTs("first", 1), V("1")));
  const uint32_t second = mt->wal()->WriteAt();
  ASSERT_FALSE(mt->Put(KeyWithTs("second", 2), V("2")));
  ASSERT_FALSE(mt->Put(KeyWithTs("third", 3), V("3")));
  mt->KeepLog();
  mt.reset();
  const std::string path = MemTableFilePath(dir_, 1);
  std::string bytes = Slurp(path);
  bytes[second + 8] ^= 0x01;  // inside the second key
  Spit(path, bytes);

  auto opened = OpenMemTables(opt_, registry_.get());
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(ErrLogDamaged)) << opened.error().Message();
  EXPECT_EQ(Slurp(path), bytes);  // nothing truncated, nothing deleted

  opt_.AcceptLogDamage = true;
  opened = OpenMemTables(opt_, registry_.get());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  ASSERT_EQ(opened->imm.size(), 1u);
  EXPECT_EQ(Keys(*opened->imm[0]), (std::vector<std::string>{"first"}));
  EXPECT_EQ(stdfs::file_size(path), second);
}

TEST_F(MemTableTest, EncryptedLogNamesItsDataKey) {
  opt_.EncryptionKey.assign(32, 0x5A);
  OpenRegistry();
  auto mt = NewMT(1);
  ASSERT_TRUE(mt->wal()->Encrypted());
  ASSERT_FALSE(mt->Put(KeyWithTs("secret-key", 1), V("secret-value")));
  mt->KeepLog();
  mt.reset();
  const std::string bytes = Slurp(MemTableFilePath(dir_, 1));
  EXPECT_EQ(bytes.substr(0, 8), std::string("\0\0\0\0\0\0\0\1", 8));  // data key 1
  EXPECT_EQ(bytes.find("secret"), std::string::npos);

  registry_.reset();
  OpenRegistry();
  auto opened = OpenMemTables(opt_, registry_.get());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  ASSERT_EQ(opened->imm.size(), 1u);
  EXPECT_EQ(opened->imm[0]->sl()->Get(KeyWithTs("secret-key", 5)).Value, "secret-value");
}

TEST_F(MemTableTest, EmptyLogsAndReadOnlyOpens) {
  OpenRegistry();
  auto empty = NewMT(3);
  empty->KeepLog();
  empty.reset();
  auto mt = NewMT(4);
  ASSERT_FALSE(mt->Put(KeyWithTs("k", 1), V("v")));
  const uint32_t end = mt->wal()->WriteAt();
  mt->KeepLog();
  mt.reset();
  const std::string path = MemTableFilePath(dir_, 4);

  // Read-only: the zero tail after the entries is no data to lose; nothing is changed.
  Options ro = opt_;
  ro.ReadOnly = true;
  auto opened = OpenMemTables(ro, registry_.get());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->imm.size(), 1u);
  opened->imm.clear();
  EXPECT_TRUE(stdfs::exists(MemTableFilePath(dir_, 3)));
  EXPECT_EQ(stdfs::file_size(path), uint64_t(2 * opt_.MemTableSize));

  // A torn entry after the valid end would be cut: read-only refuses.
  std::string bytes = Slurp(path);
  bytes[end] = 0x00;
  bytes[end + 2] = 0x05;  // a header with klen 5 and nothing whole behind it
  Spit(path, bytes);
  opened = OpenMemTables(ro, registry_.get());
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(ErrTruncateNeeded)) << opened.error().Message();

  // Read-write: the empty log is deleted, the other cut at its valid end.
  opened = OpenMemTables(opt_, registry_.get());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->imm.size(), 1u);
  EXPECT_FALSE(stdfs::exists(MemTableFilePath(dir_, 3)));
  EXPECT_EQ(stdfs::file_size(path), end);
  EXPECT_EQ(opened->next_fid, 5u);

  Spit(JoinPath(dir_, "x1.mem"), "");
  opened = OpenMemTables(opt_, registry_.get());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "Unable to parse log id. Path=x1.mem");
}

TEST_F(MemTableTest, FailedLogWriteIsAnErrorAndInMemoryHasNoLog) {
  OpenRegistry();
  ffs_->FailOn(FsOp::kMmap, ".mem");
  auto mt = NewMemTable(opt_, registry_.get(), 1);
  ASSERT_FALSE(mt.has_value());
  EXPECT_TRUE(mt.error().Is(ErrInjected)) << mt.error().Message();

  Options mem = DefaultOptions("").WithLogger(nullptr);
  mem.InMemory = true;
  mem.MemTableSize = 1 << 16;
  mem.ValueThreshold = 1024;
  ASSERT_FALSE(checkAndSetOptions(mem));
  auto inmem = NewMemTable(mem, nullptr, 1);
  ASSERT_TRUE(inmem.has_value()) << inmem.error().Message();
  EXPECT_EQ((*inmem)->wal(), nullptr);
  ASSERT_FALSE((*inmem)->Put(KeyWithTs("k", 1), V("v")));
  EXPECT_FALSE((*inmem)->SyncWAL());
  EXPECT_FALSE((*inmem)->Empty());
}

// A log that holds more than the memtable it is replayed into (written with a larger
// MemTableSize) is an error, not a full arena that stops the process.
TEST_F(MemTableTest, LogLargerThanTheMemtableIsAnError) {
  OpenRegistry();
  auto mt = NewMT(1);
  for (int i = 0; i < 400; ++i) {
    ASSERT_FALSE(mt->Put(KeyWithTs("key" + std::to_string(i), 1), V(std::string(100, 'v'))));
  }
  mt->KeepLog();
  mt.reset();
  opt_.MemTableSize = kMinMemTableSize;
  opt_.ValueThreshold = 100;
  ASSERT_FALSE(checkAndSetOptions(opt_));
  auto opened = OpenMemTables(opt_, registry_.get());
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().Message().find("holds more than a memtable of 1920 bytes"),
            std::string::npos)
      << opened.error().Message();
  EXPECT_TRUE(stdfs::exists(MemTableFilePath(dir_, 1)));
}

}  // namespace
}  // namespace ketradb
