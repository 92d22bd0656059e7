#include "ketradb/fs/fault_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ketradb/key_registry.h"
#include "testing/temp_dir.h"

namespace ketradb {
namespace {

namespace stdfs = std::filesystem;

using ::testkit::Slurp;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class FaultFSTest : public ::testing::Test {
 protected:
  std::string P(std::string_view name) const { return JoinPath(dir_, name); }

  void Write(const std::string& path, std::string_view data, bool sync) {
    auto f = fs_.OpenFile(path, kOpenReadWrite | kOpenCreate);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    auto size = (*f)->Size();
    ASSERT_TRUE(size.has_value());
    ASSERT_FALSE((*f)->WriteAt(Bytes(data), *size));
    if (sync) {
      ASSERT_FALSE((*f)->Sync());
    }
    ASSERT_FALSE((*f)->Close());
  }

  testkit::TempDir tmp_{"faultfs"};
  std::string dir_ = tmp_.path();
  FaultFS fs_;
};

// A crash keeps synced bytes under names whose directory was synced, and nothing else.
TEST_F(FaultFSTest, DropUnsyncedDataKeepsWhatWasSynced) {
  Write(P("durable"), "synced", true);
  Write(P("renamed-from"), "moved", true);
  ASSERT_FALSE(fs_.SyncDir(dir_));
  Write(P("durable"), "+lost", false);                           // appended after the sync
  Write(P("unnamed"), "synced too", true);                       // synced, but its name never was
  ASSERT_FALSE(fs_.Rename(P("renamed-from"), P("renamed-to")));  // never made durable
  ASSERT_EQ(Slurp(P("durable")), "synced+lost");

  ASSERT_FALSE(fs_.DropUnsyncedData());
  EXPECT_EQ(Slurp(P("durable")), "synced");
  EXPECT_FALSE(stdfs::exists(P("unnamed")));
  EXPECT_EQ(Slurp(P("renamed-from")), "moved");
  EXPECT_FALSE(stdfs::exists(P("renamed-to")));

  // A durable rename carries the file's synced content to the new name; a durable removal stays.
  ASSERT_FALSE(fs_.Rename(P("renamed-from"), P("renamed-to")));
  ASSERT_FALSE(fs_.Remove(P("durable")));
  ASSERT_FALSE(fs_.SyncDir(dir_));
  ASSERT_FALSE(fs_.DropUnsyncedData());
  EXPECT_EQ(Slurp(P("renamed-to")), "moved");
  EXPECT_FALSE(stdfs::exists(P("renamed-from")));
  EXPECT_FALSE(stdfs::exists(P("durable")));
}

// A mapped file keeps what was written back by Sync; its other pages revert.
TEST_F(FaultFSTest, MappedFileKeepsWrittenBackRanges) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto m = fs_.OpenMapped(P("map"), kOpenReadWrite | kOpenCreate, 3 * page);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(m->created);
  std::span<uint8_t> d = m->file->Data();
  ASSERT_EQ(d.size(), 3 * page);
  d[1] = 'a';
  d[page + 1] = 'b';
  d[2 * page + 1] = 'c';
  // Bytes written through the file show in the mapping and are as durable as stored ones.
  const std::string through = "through";
  ASSERT_FALSE(m->file->WriteAt(
      std::span(reinterpret_cast<const uint8_t*>(through.data()), through.size()), page + 2));
  ASSERT_FALSE(m->file->WriteAt(
      std::span(reinterpret_cast<const uint8_t*>(through.data()), through.size()), 2 * page + 2));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data()) + page + 2, through.size()),
            through);
  ASSERT_FALSE(m->file->Sync(page + 1, 1 + through.size()));  // widened to the page's start
  ASSERT_FALSE(fs_.SyncDir(dir_));
  ASSERT_FALSE(m->file->Close());

  ASSERT_FALSE(fs_.DropUnsyncedData());
  const std::string after = Slurp(P("map"));
  ASSERT_EQ(after.size(), 3 * page);
  EXPECT_EQ(after[1], 0);
  EXPECT_EQ(after[page + 1], 'b');
  EXPECT_EQ(after.substr(page + 2, through.size()), through);
  EXPECT_EQ(after[2 * page + 1], 0);
  EXPECT_EQ(after.substr(2 * page + 2, through.size()), std::string(through.size(), '\0'));

  // Reopened: mapped at its own length, not created; Truncate remaps.
  m = fs_.OpenMapped(P("map"), kOpenReadWrite | kOpenCreate, 7 * page);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->created);
  EXPECT_EQ(m->file->Data().size(), 3 * page);
  ASSERT_FALSE(m->file->Truncate(page + 2));
  EXPECT_EQ(m->file->Data().size(), page + 2);
  EXPECT_EQ(m->file->Data()[page + 1], 'b');
  ASSERT_FALSE(m->file->Close());
  EXPECT_EQ(stdfs::file_size(P("map")), page + 2);
}

TEST_F(FaultFSTest, InjectedFaultsByOperationPathAndCount) {
  fs_.FailOn(FsOp::kWrite, "target", /*skip=*/1, /*count=*/2);
  auto f = fs_.OpenFile(P("target"), kOpenReadWrite | kOpenCreate);
  ASSERT_TRUE(f.has_value());
  auto other = fs_.OpenFile(P("other"), kOpenReadWrite | kOpenCreate);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE((*other)->WriteAt(Bytes("x"), 0));  // another path: never matched
  EXPECT_FALSE((*f)->WriteAt(Bytes("1"), 0));      // skipped
  core::Error err = (*f)->WriteAt(Bytes("2"), 1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrInjected));
  EXPECT_EQ(err.Message(), "write " + P("target") + ": injected fault");
  EXPECT_TRUE((*f)->WriteAt(Bytes("3"), 1));
  EXPECT_FALSE((*f)->WriteAt(Bytes("4"), 1));  // the rule is used up
  EXPECT_EQ(fs_.FaultsInjected(), 2);

  fs_.FailOn(FsOp::kOpen, "", 0, -1);
  EXPECT_FALSE(fs_.OpenFile(P("any"), kOpenReadWrite | kOpenCreate).has_value());
  EXPECT_FALSE(fs_.OpenFile(P("any"), kOpenReadWrite | kOpenCreate).has_value());
  fs_.ClearFaults();
  EXPECT_TRUE(fs_.OpenFile(P("any"), kOpenReadWrite | kOpenCreate).has_value());
}

TEST_F(FaultFSTest, PosixErrorsNameOperationAndPath) {
  FileSystem& posix = *DefaultFileSystem();
  auto f = posix.OpenFile(P("missing"), kOpenReadOnly);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(ErrFileNotFound));
  EXPECT_EQ(f.error().Message(), "open " + P("missing") + ": No such file or directory");
  Write(P("there"), "x", true);
  f = posix.OpenFile(P("there"), kOpenReadWrite | kOpenCreate | kOpenExclusive);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(ErrFileExists));
  auto names = posix.ListDir(dir_);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"there"});
}

// Mapping with size 0 never extends (an empty file maps to nothing), only regular files map,
// a no-follow open refuses a symbolic link, and a mapping reports the file's modification time.
TEST_F(FaultFSTest, PosixMappingEdges) {
  FileSystem& posix = *DefaultFileSystem();
  Write(P("empty"), "", true);
  auto m = posix.OpenMapped(P("empty"), kOpenReadWrite, 0);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_FALSE(m->created);
  EXPECT_TRUE(m->file->Data().empty());
  EXPECT_FALSE(m->file->Close());
  EXPECT_EQ(stdfs::file_size(P("empty")), 0u);

  // A write through the file stays inside the mapping: the file never grows by it.
  m = posix.OpenMapped(P("grown"), kOpenReadWrite | kOpenCreate, 8);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_FALSE(m->file->WriteAt(bytes, 4));
  EXPECT_EQ(m->file->Data()[7], 4);
  EXPECT_TRUE(m->file->WriteAt(bytes, 5));
  EXPECT_TRUE(m->file->WriteAt(bytes, 9));
  EXPECT_FALSE(m->file->Close());
  EXPECT_EQ(stdfs::file_size(P("grown")), 8u);

  Write(P("full"), "abc", true);
  m = posix.OpenMapped(P("full"), kOpenReadOnly, 0);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->file->Data().size(), 3u);
  auto mtime = m->file->ModTimeUnixNano();
  ASSERT_TRUE(mtime.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(P("full").c_str(), &st), 0);
  EXPECT_EQ(*mtime, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  EXPECT_GT(*mtime, int64_t{1'600'000'000} * 1'000'000'000);
  EXPECT_TRUE(m->file->WriteAt(bytes, 0));  // read-only
  EXPECT_FALSE(m->file->Close());

  stdfs::create_directory(P("sub"));
  m = posix.OpenMapped(P("sub"), kOpenReadOnly, 0);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "open " + P("sub") + ": not a regular file");

  stdfs::create_symlink(P("full"), P("link"));
  auto f = posix.OpenFile(P("link"), kOpenReadWrite | kOpenNoFollow);
  EXPECT_FALSE(f.has_value());
  EXPECT_TRUE(posix.OpenFile(P("link"), kOpenReadWrite).has_value());
}

// The key registry's file I/O goes through the seam: a failed rename of a rewrite leaves no
// temporary file and no registry, and a crash right after a rotation keeps the new key (its
// record is appended with data-synchronous writes).
TEST_F(FaultFSTest, KeyRegistryThroughTheSeam) {
  auto shared = std::make_shared<FaultFS>();
  KeyRegistryOptions o;
  o.Dir = dir_;
  o.FS = shared;
  o.EncryptionKey.assign(16, 7);
  shared->FailOn(FsOp::kRename, "REWRITE-KEYREGISTRY");
  auto kr = OpenKeyRegistry(o);
  ASSERT_FALSE(kr.has_value());
  EXPECT_TRUE(kr.error().Is(ErrInjected));
  EXPECT_FALSE(stdfs::exists(P("REWRITE-KEYREGISTRY")));
  EXPECT_FALSE(stdfs::exists(P("KEYREGISTRY")));

  kr = OpenKeyRegistry(o);
  ASSERT_TRUE(kr.has_value()) << kr.error().Message();
  auto key = (*kr)->LatestDataKey();
  ASSERT_TRUE(key.has_value() && *key);
  ASSERT_FALSE((*kr)->Close());
  kr->reset();
  ASSERT_FALSE(shared->DropUnsyncedData());

  kr = OpenKeyRegistry(o);
  ASSERT_TRUE(kr.has_value()) << kr.error().Message();
  auto again = (*kr)->DataKey((*key)->KeyId);
  ASSERT_TRUE(again.has_value() && *again);
  EXPECT_EQ((*again)->Data, (*key)->Data);
}

// A crash point: the operations before it take effect, every one after it fails until
// ClearFaults, and dropping unsynced data then restores the disk as of that point.
TEST_F(FaultFSTest, CrashAfterStopsEveryLaterOperation) {
  Write(P("a"), "one", true);
  ASSERT_FALSE(fs_.SyncDir(dir_));
  fs_.CrashAfter(2);  // the open and the write of the next file go through, its sync does not
  auto f = fs_.OpenFile(P("a"), kOpenReadWrite);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE((*f)->WriteAt(Bytes("+two"), 3));
  EXPECT_FALSE(fs_.Crashed());
  EXPECT_TRUE((*f)->Sync().Is(ErrInjected));
  EXPECT_TRUE(fs_.Crashed());
  EXPECT_TRUE(fs_.Remove(P("a")).Is(ErrInjected));
  EXPECT_TRUE(fs_.OpenFile(P("b"), kOpenReadWrite | kOpenCreate).error().Is(ErrInjected));
  ASSERT_FALSE((*f)->Close());
  fs_.ClearFaults();
  EXPECT_FALSE(fs_.Crashed());
  ASSERT_FALSE(fs_.DropUnsyncedData());
  EXPECT_EQ(Slurp(P("a")), "one");
}

}  // namespace
}  // namespace ketradb
