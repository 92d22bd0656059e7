/*
 * Exercises the MANIFEST file through openOrCreateManifestFile and the addChanges, rewrite and
 * close calls of manifestFile. The usual path is to open, append change sets, drop the handle and
 * open again, then compare the replayed Manifest, the file size or the raw bytes. Damage is made
 * by editing the bytes between two opens; I/O failures and crashes come from a FaultFS placed in
 * the options. A core::Error tests true when it holds a failure, so ASSERT_FALSE around addChanges
 * means success, while the result of an open tests true on success.
 */
#include "ketradb/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ketradb/fs/fault_fs.h"
#include "ketradb/options.h"
#include "testing/temp_dir.h"

namespace ketradb {
namespace {

namespace fs = std::filesystem;
using options::CompressionType;

// Reads through stream buffer iterators, which skip no whitespace, so offsets in the result match
// the file. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The stream's destructor flushes and closes the file on return, so
// the next open sees all of it.
void WriteBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Covers the ids from `from` to from + n - 1 in one change set: Creates(1, 3) makes tables 1, 2
// and 3.
ManifestChangeSet Creates(uint64_t from, uint64_t n, uint32_t level = 0) {
  ManifestChangeSet out;
  for (uint64_t id = from; id < from + n; ++id) {
    out.push_back(newCreateChange(id, level, 0, CompressionType::kSnappy));
  }
  return out;
}

// Same half-open range as Creates: Deletes(2, 2) removes tables 2 and 3 and leaves 4.
ManifestChangeSet Deletes(uint64_t from, uint64_t n) {
  ManifestChangeSet out;
  for (uint64_t id = from; id < from + n; ++id) out.push_back(newDeleteChange(id));
  return out;
}

// Tests adjust opt_ or pass a changed copy to Open. Opens that are expected to fail call
// openOrCreateManifestFile directly, because Open records a failure.
class ManifestFileTest : public ::testing::Test {
 protected:
  void SetUp() override { opt_ = DefaultOptions(dir_.string()).WithLogger(nullptr); }

  std::pair<std::unique_ptr<manifestFile>, Manifest> Open(const Options& opt) {
    auto r = openOrCreateManifestFile(opt);
    EXPECT_TRUE(r) << r.error().Message();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is recorded
    // above and yields a null manifestFile.
    if (!r) return {};
    return std::move(*r);
  }
  std::pair<std::unique_ptr<manifestFile>, Manifest> Open() { return Open(opt_); }

  fs::path Path() const { return dir_ / "MANIFEST"; }

  testkit::TempDir tmp_{"manifest"};
  // Initialised from tmp_, so it has to stay declared after it.
  fs::path dir_ = tmp_.path();
  Options opt_;
};

TEST_F(ManifestFileTest, NewDirectoryGetsTwentyByteManifest) {
  auto [mf, m] = Open();
  ASSERT_TRUE(mf);
  EXPECT_TRUE(m.Tables.empty());
  // The exact bytes pin the on-disk format: an 8-byte header, then a record of 8 + 4 bytes without
  // any change. If this array has to be edited, files written earlier no longer match what the
  // code writes.
  const std::vector<uint8_t> want = {'K', 't', 'r',  'a',  0,    0,    0, 8, 0, 0,
                                     0,   4,   0x48, 0x67, 0x4B, 0xC7, 0, 0, 0, 0};
  EXPECT_EQ(ReadBytes(Path()), want);
  EXPECT_FALSE(fs::exists(dir_ / "MANIFEST-REWRITE"));
  EXPECT_EQ((fs::status(Path()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ManifestFileTest, ChangesSurviveReopen) {
  {
    auto [mf, m] = Open();
    ASSERT_FALSE(mf->addChanges(Creates(1, 3), opt_));
    ASSERT_FALSE(mf->addChanges(
        {newDeleteChange(2), newCreateChange(4, 2, 5, CompressionType::kZSTD)}, opt_));
    // Two records follow the 20 bytes of a new file: three changes take 120 bytes and two take 84,
    // so 224 in total. A delete takes the same 36 bytes as a create.
    EXPECT_EQ(mf->fileSize(), 20u + (8 + 4 + 3 * 36) + (8 + 4 + 2 * 36));
    ASSERT_FALSE(mf->close());
    EXPECT_TRUE(mf->addChanges(Creates(9, 1), opt_));  // closed
  }
  auto [mf, m] = Open();
  EXPECT_EQ(m.Tables.size(), 3u);
  EXPECT_EQ(m.Tables.at(4), (TableManifest{2, 5, CompressionType::kZSTD}));
  EXPECT_FALSE(m.Tables.contains(2));
  // Replay counts every change in the file: tables 1 to 4 were created and table 2 deleted,
  // although three are live.
  EXPECT_EQ(m.Creations, 4);
  EXPECT_EQ(m.Deletions, 1);
  // The file's own copy restarts its counters.
  EXPECT_EQ(mf->manifestCopy().Creations, 3);
  EXPECT_EQ(mf->manifestCopy().Deletions, 0);
}

TEST_F(ManifestFileTest, RejectedChangeSetChangesNothing) {
  auto [mf, m] = Open();
  ASSERT_FALSE(mf->addChanges(Creates(1, 2), opt_));
  const uint64_t size = mf->fileSize();
  // The first two changes are valid and the third is not. A set applies whole or not at all, so
  // neither the delete of 1 nor the create of 3 may stay behind in memory or in the file.
  core::Error err = mf->addChanges(
      {newDeleteChange(1), newCreateChange(3, 0, 0, {}), newCreateChange(2, 0, 0, {})}, opt_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "MANIFEST invalid, table 2 exists");
  EXPECT_EQ(mf->fileSize(), size);
  EXPECT_EQ(mf->manifestCopy().Tables.size(), 2u);
  EXPECT_TRUE(mf->manifestCopy().Tables.contains(1));
  // And it is not a lasting failure.
  EXPECT_FALSE(mf->addChanges(Creates(3, 1), opt_));
}

TEST_F(ManifestFileTest, TornLastRecordIsTruncatedByWritableOpen) {
  {
    auto [mf, m] = Open();
    ASSERT_FALSE(mf->addChanges(Creates(1, 1), opt_));
    ASSERT_FALSE(mf->addChanges(Creates(2, 1), opt_));
  }
  auto bytes = ReadBytes(Path());
  bytes.pop_back();  // the last record lacks its final byte
  WriteBytes(Path(), bytes);
  // The first record takes 8 + 4 + 36 = 48 bytes and ends at 68. The file had 116 bytes and now
  // has 115, so 47 bytes of the torn record follow the good part.
  const uint64_t good = 20 + 48;

  {
    Options ro = opt_;
    ro.ReadOnly = true;
    auto [mf, m] = Open(ro);
    EXPECT_EQ(m.Tables.size(), 1u);
    EXPECT_EQ(fs::file_size(Path()), bytes.size());  // a read-only open never writes
  }
  {
    auto [mf, m] = Open();
    EXPECT_EQ(m.Tables.size(), 1u);
    EXPECT_EQ(fs::file_size(Path()), good);
    // Shows why the cut matters: left in place, the torn bytes would sit in front of this record
    // and the next replay could not reach table 7.
    ASSERT_FALSE(mf->addChanges(Creates(7, 1), opt_));
  }
  auto [mf, m] = Open();
  EXPECT_EQ(m.Tables.size(), 2u);
  EXPECT_TRUE(m.Tables.contains(7));
}

TEST_F(ManifestFileTest, ChecksumMismatchFailsAndKeepsTheFile) {
  {
    auto [mf, m] = Open();
    ASSERT_FALSE(mf->addChanges(Creates(1, 2), opt_));
  }
  auto bytes = ReadBytes(Path());
  // The file has 104 bytes, so this hits offset 94, inside the second change. The record is
  // complete, which sets it apart from a torn tail: even a writable open must report it and cut
  // nothing.
  bytes[bytes.size() - 10] ^= 0x04;  // one payload bit of the last record
  WriteBytes(Path(), bytes);
  auto r = openOrCreateManifestFile(opt_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "manifest has checksum mismatch");
  EXPECT_EQ(ReadBytes(Path()), bytes);
}

TEST_F(ManifestFileTest, ReadOnlyAndInMemory) {
  Options ro = opt_;
  ro.ReadOnly = true;
  auto r = openOrCreateManifestFile(ro);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no manifest found, required for read-only db");
  EXPECT_FALSE(fs::exists(Path()));

  // Without a directory there is no file to write, yet changes must still be accepted.
  Options mem = DefaultOptions("");
  mem.InMemory = true;
  auto [mf, m] = Open(mem);
  ASSERT_TRUE(mf);
  EXPECT_FALSE(mf->addChanges(Creates(1, 1), mem));
  EXPECT_TRUE(fs::is_empty(dir_));

  Open();  // creates the file
  auto [rmf, rm] = Open(ro);
  EXPECT_TRUE(rmf->addChanges(Creates(1, 1), ro));
}

// With 10001 deletions since the last rewrite, the next append rewrites the file when
// 10 * live tables < 10001.
TEST_F(ManifestFileTest, DeletionsTriggerRewrite) {
  // 1000 live tables give 10 * 1000 = 10000, below 10001, and so a rewrite; 1001 give 10010 and a
  // plain append. The pair sits on both sides of the limit.
  for (uint64_t live : {1000u, 1001u}) {
    SCOPED_TRACE(live);
    fs::remove(Path());
    auto [mf, m] = Open();
    // Ids 1 to 10001 get deleted below; the tables that stay live start at 10002.
    ASSERT_FALSE(mf->addChanges(Creates(1, 10001 + live), opt_));
    ASSERT_FALSE(mf->addChanges(Deletes(1, 10000), opt_));  // 10000 deletions: not yet
    const uint64_t before = mf->fileSize();
    ASSERT_EQ(before, fs::file_size(Path()));
    ASSERT_FALSE(mf->addChanges(Deletes(10001, 1), opt_));
    // A rewritten file holds one record with a create for each live table, 36020 bytes for 1000.
    // The delete that triggered it shows only as a missing table.
    const uint64_t rewritten = 8 + 8 + 4 + 36 * live;
    if (live == 1000) {
      EXPECT_EQ(fs::file_size(Path()), rewritten);
      EXPECT_EQ(mf->fileSize(), rewritten);
      EXPECT_EQ(mf->manifestCopy().Deletions, 0);
      EXPECT_EQ(mf->manifestCopy().Creations, 1000);
    } else {
      EXPECT_EQ(fs::file_size(Path()), before + 8 + 4 + 36);
      EXPECT_EQ(mf->manifestCopy().Deletions, 10001);
    }
    // Must land in the file now named MANIFEST. A handle still on the replaced file would lose
    // table 50000 at the reopen.
    ASSERT_FALSE(mf->addChanges(Creates(50000, 1), opt_));
    ASSERT_FALSE(mf->close());
    auto [mf2, m2] = Open();
    EXPECT_EQ(m2.Tables.size(), live + 1);
    EXPECT_TRUE(m2.Tables.contains(10002));
    EXPECT_FALSE(m2.Tables.contains(10001));
    EXPECT_TRUE(m2.Tables.contains(50000));
  }
  EXPECT_FALSE(fs::exists(dir_ / "MANIFEST-REWRITE"));
}

TEST_F(ManifestFileTest, FailedRewriteLeavesTheFileAndRefusesMoreChanges) {
  auto [mf, m] = Open();
  ASSERT_FALSE(mf->addChanges(Creates(1, 3), opt_));
  const auto before = ReadBytes(Path());
  fs::create_directory(dir_ / "MANIFEST-REWRITE");  // the temporary file cannot be created
  core::Error err = mf->rewrite();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("MANIFEST-REWRITE"));
  EXPECT_EQ(ReadBytes(Path()), before);
  // The obstacle is gone, yet the handle repeats the first error: a failed rewrite is final for
  // this object.
  fs::remove(dir_ / "MANIFEST-REWRITE");
  EXPECT_EQ(mf->addChanges(Creates(10, 1), opt_), err);
  EXPECT_EQ(ReadBytes(Path()), before);
}

TEST_F(ManifestFileTest, RewriteKeepsTheTablesAndTheExternalMagic) {
  opt_.ExternalMagicVersion = 0x1234;
  {
    auto [mf, m] = Open();
    ASSERT_FALSE(mf->addChanges(Creates(1, 4, 2), opt_));
    ASSERT_FALSE(mf->addChanges(Deletes(2, 2), opt_));
    ASSERT_FALSE(mf->rewrite());
    // Of tables 1 to 4, 2 and 3 were deleted, so two creates remain: 20 + 72 = 92 bytes.
    EXPECT_EQ(fs::file_size(Path()), 20u + 2 * 36);
    ASSERT_FALSE(mf->addChanges(Creates(5, 1), opt_));
  }
  auto bytes = ReadBytes(Path());
  // The magic is stored high byte first. The error message below prints the same value in decimal,
  // 4660.
  EXPECT_EQ(bytes[4], 0x12);
  EXPECT_EQ(bytes[5], 0x34);
  auto [mf, m] = Open();
  EXPECT_EQ(m.Tables.size(), 3u);
  EXPECT_EQ(m.Levels.at(2).Tables, (std::set<uint64_t>{1, 4}));

  Options other = opt_;
  other.ExternalMagicVersion = 1;
  auto r = openOrCreateManifestFile(other);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("expected: 1, version present in "
                                                        "manifest: 4660"));
}

// A failed write or sync of an append leaves the file's content unknown: the manifest refuses
// every later change with that error, and after a crash a reopen sees the last synced state.
TEST_F(ManifestFileTest, FailedAppendRefusesChangesAndCrashKeepsTheSyncedState) {
  for (FsOp op : {FsOp::kWrite, FsOp::kSync}) {
    SCOPED_TRACE(static_cast<int>(op));
    // Each round starts without a file and with a new FaultFS, so no fault carries over.
    fs::remove(Path());
    auto ffs = std::make_shared<FaultFS>();
    opt_.FS = ffs;
    {
      auto [mf, m] = Open();
      ASSERT_FALSE(mf->addChanges(Creates(1, 2), opt_));
      // Armed after the first append, so tables 1 and 2 are already synced when the next append
      // fails.
      ffs->FailOn(op, "MANIFEST");
      const core::Error err = mf->addChanges(Creates(3, 1), opt_);
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(ErrInjected)) << err.Message();
      ffs->ClearFaults();
      // The fault is cleared by now, so this error comes from the handle's own record of the
      // failure.
      EXPECT_EQ(mf->addChanges(Creates(4, 1), opt_), err);
      EXPECT_EQ(mf->rewrite(), err);
      ASSERT_FALSE(mf->close());
    }
    // In the kSync round the failed record may already be in the file; dropping unsynced data
    // removes it.
    ASSERT_FALSE(ffs->DropUnsyncedData());
    auto [mf, m] = Open();
    EXPECT_EQ(m.Tables.size(), 2u);
    EXPECT_TRUE(m.Tables.contains(1) && m.Tables.contains(2));
    ASSERT_FALSE(mf->addChanges(Creates(5, 1), opt_));  // the reopened file takes changes again
  }
}

// A rewrite interrupted at any step (the failing step and everything after it never happen,
// then the unsynced data is lost) reopens to either the old or the new set of tables; one that
// completes and is then followed by a crash reopens to the new set.
TEST_F(ManifestFileTest, CrashDuringRewriteReopensToTheOldOrTheNewTables) {
  struct Step {
    const char* name;
    FsOp op;
    std::string part;
    int skip;
  };
  const std::string rewriteName = (dir_ / "MANIFEST-REWRITE").string();
  // Rows follow the order of a rewrite. The open of the new file skips one match because the
  // temporary file's path also contains MANIFEST and is opened first. The last row names a fault
  // that never fires, so that rewrite completes.
  const Step steps[] = {
      {"create the temporary file", FsOp::kOpen, rewriteName, 0},
      {"write it", FsOp::kWrite, rewriteName, 0},
      {"sync it", FsOp::kSync, rewriteName, 0},
      {"rename it", FsOp::kRename, rewriteName, 0},
      {"open the new file", FsOp::kOpen, "MANIFEST", 1},
      {"sync the directory", FsOp::kSyncDir, "", 0},
      {"none: the rewrite completes", FsOp::kListDir, "never", 0},
  };
  std::map<uint64_t, TableManifest> oldTables, newTables;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::error_code ec;
    fs::remove(Path(), ec);
    fs::remove(dir_ / "MANIFEST-REWRITE", ec);
    auto ffs = std::make_shared<FaultFS>();
    opt_.FS = ffs;
    bool completed;
    {
      auto [mf, m] = Open();
      // Lowered so that a small set is enough: 29 deletions are past 2, and 10 * 1 live table is
      // below 29.
      mf->deletionsRewriteThreshold = 2;
      ASSERT_FALSE(mf->addChanges(Creates(1, 30), opt_));
      oldTables = mf->manifestCopy().Tables;
      // Armed after the open and the creates, so their calls neither fail nor use up the skip.
      ffs->FailOn(step.op, step.part, step.skip);
      // 29 deletions against one live table: this set is written by a rewrite.
      const core::Error err = mf->addChanges(Deletes(1, 29), opt_);
      completed = !err;
      // The last row, found by its address, expects no fault and success; the others expect one
      // fault and an error.
      const bool lastStep = &step == &steps[std::size(steps) - 1];
      EXPECT_EQ(ffs->FaultsInjected(), lastStep ? 0 : 1);  // every step is reached
      EXPECT_EQ(completed, lastStep) << err.Message();
      if (completed) newTables = mf->manifestCopy().Tables;
      (void)mf->close();
    }
    ffs->ClearFaults();
    ASSERT_FALSE(ffs->DropUnsyncedData());
    auto [mf, m] = Open();
    ASSERT_TRUE(mf);
    if (completed) {
      EXPECT_EQ(m.Tables.size(), 1u);
      EXPECT_TRUE(m.Tables.contains(30));
    } else {
      // Before the rename the 30 old tables remain. After it either file may survive, since a
      // rename is not durable until the directory is synced. A mix of both sets is the failure to
      // catch.
      EXPECT_TRUE(m.Tables == oldTables || (m.Tables.size() == 1 && m.Tables.contains(30)))
          << m.Tables.size() << " tables";
    }
    // The refusal ended with the old handle; a fresh open takes changes.
    ASSERT_FALSE(mf->addChanges(Creates(100, 1), opt_));
  }
  EXPECT_EQ(newTables.size(), 1u);
}

}  // namespace
}  // namespace ketradb
