#include "ketradb/levels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/fs/fault_fs.h"
#include "ketradb/logger.h"
#include "ketradb/manifest.h"
#include "ketradb/manifest_format.h"
#include "ketradb/options.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/merge_iterator.h"
#include "ketradb/table/test_util.h"

namespace ketradb {
namespace {

using table::Table;
using table::testing::BuildFile;
using table::testing::BuildInMemory;
using table::testing::Entries;
using table::testing::TempDir;
namespace fs = std::filesystem;

class CapturingLogger : public Logger {
 public:
  void Log(LogLevel, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  int count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LevelsTest : public ::testing::Test {
 public:
  LevelsTest() {
    opt_.Dir = opt_.ValueDir = dir_.path();
    opt_.MetricsEnabled = false;
    opt_.NumLevelZeroTables = 2;
    opt_.NumLevelZeroTablesStall = 3;
    opt_.Logger = logger_;
  }

  // Writes table `id` into the directory and records it at `level` in mf_ (the file is closed).
  void WriteTable(uint64_t id, uint8_t level, const Entries& e) {
    Table* t = BuildFile(e, table::testing::TestOptions(), dir_.path(), id);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->Close().ok());
    Record(id, level);
  }
  void Record(uint64_t id, uint8_t level) {
    if (mf_.Levels.size() <= level) mf_.Levels.resize(level + 1);
    mf_.Levels[level].Tables.insert(id);
    mf_.Tables[id] = TableManifest{.Level = level};
  }
  levelsDeps Deps() {
    levelsDeps d;
    d.opt = &opt_;
    return d;
  }
  bool Exists(uint64_t id) const { return fs::exists(table::NewFilename(id, dir_.path())); }

  TempDir dir_;
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  Options opt_;
  Manifest mf_;
};

// Tables in three levels, with versions of "k" spread over them:
//   l0: #1 k@5 "l0-k5", x@3    #2 k@2 "l0-k2"
//   l1: #5 a@4, k@5 "l1-k5"    #6 m@4, n@4
//   l2: #7 k@6 "l2-k6"
TEST_F(LevelsTest, OpensFromManifestAndLooksUpAcrossLevels) {
  WriteTable(1, 0, {{KeyWithTs("k", 5), "l0-k5"}, {KeyWithTs("x", 3), "x3"}});
  WriteTable(2, 0, {{KeyWithTs("k", 2), "l0-k2"}});
  WriteTable(5, 1, {{KeyWithTs("a", 4), "a4"}, {KeyWithTs("k", 5), "l1-k5"}});
  WriteTable(6, 1, {{KeyWithTs("m", 4), "m4"}, {KeyWithTs("n", 4), "n4"}});
  WriteTable(7, 2, {{KeyWithTs("k", 6), "l2-k6"}});
  // A stray table file the manifest does not list, and a file that is not a table.
  Table* stray =
      BuildFile({{KeyWithTs("s", 1), "s"}}, table::testing::TestOptions(), dir_.path(), 9);
  ASSERT_TRUE(stray->Close().ok());
  std::ofstream(dir_.path() + "/notes.txt") << "keep me";

  auto s = newLevelsController(Deps(), mf_);
  ASSERT_TRUE(s) << s.error().Message();
  levelsController& lc = **s;
  EXPECT_FALSE(Exists(9));
  EXPECT_TRUE(fs::exists(dir_.path() + "/notes.txt"));
  EXPECT_EQ(logger_->count("Table file 9 not referenced in MANIFEST\n"), 1);
  EXPECT_EQ(logger_->count("All 5 tables opened in "), 1);
  EXPECT_EQ(lc.nextFileID(), 8u);
  EXPECT_EQ(lc.reserveFileID(), 8u);
  EXPECT_EQ(lc.reserveFileID(), 9u);

  struct Case {
    std::string user;
    uint64_t readTs;
    int startLevel;
    uint64_t wantVersion;
    std::string wantValue;
  } cases[] = {
      {"k", 5, 0, 5, "l0-k5"},   // exact version in l0: l1's copy is not reached
      {"k", 10, 0, 6, "l2-k6"},  // highest version <= 10 over all levels
      {"k", 4, 0, 2, "l0-k2"},  {"k", 5, 1, 5, "l1-k5"},  // lookups may start below level 0
      {"n", 9, 0, 4, "n4"},     {"absent", 9, 0, 0, ""}, {"k", 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    std::string buf;
    auto got = lc.get(KeyWithTs(c.user, c.readTs), ValueStruct{}, c.startLevel, &buf);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Version, c.wantVersion) << c.user << "@" << c.readTs;
    EXPECT_EQ(got->Value, c.wantValue) << c.user << "@" << c.readTs;
  }
  // A newer version found earlier (in a memtable) stands when no level has a newer one.
  std::string buf;
  const ValueStruct fromMemtable{.Value = "mem", .Version = 8};
  auto got = lc.get(KeyWithTs("k", 10), fromMemtable, 0, &buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, "mem");
  got = lc.get(KeyWithTs("k", 10), ValueStruct{.Value = "mem", .Version = 3}, 0, &buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, "l2-k6");

  const std::vector<TableInfo> infos = lc.getTableInfo();
  std::vector<std::pair<int, uint64_t>> placed;
  for (const TableInfo& i : infos) placed.emplace_back(i.Level, i.ID);
  EXPECT_EQ(placed,
            (std::vector<std::pair<int, uint64_t>>{{0, 1}, {0, 2}, {1, 5}, {1, 6}, {2, 7}}));
  EXPECT_EQ(infos[2].Left, KeyWithTs("a", 4));
  EXPECT_EQ(infos[2].Right, KeyWithTs("k", 5));
  EXPECT_EQ(infos[2].KeyCount, 2u);

  const std::vector<LevelInfo> levels = lc.getLevelInfo();
  ASSERT_EQ(levels.size(), 7u);
  const targets t = lc.levelTargets();
  for (const LevelInfo& l : levels) {
    EXPECT_EQ(l.NumTables, lc.level(l.Level).numTables());
    EXPECT_EQ(l.Size, lc.level(l.Level).getTotalSize());
    EXPECT_EQ(l.TargetSize, t.targetSz[l.Level]);
    EXPECT_EQ(l.IsBaseLevel, l.Level == t.baseLevel);
  }
  EXPECT_DOUBLE_EQ(levels[0].Score, 1.0);  // 2 tables over NumLevelZeroTables 2

  // Read iterators: one per level-0 table, one per deeper level; merged newest first.
  std::vector<std::unique_ptr<Iterator>> its;
  lc.appendIterators(its, false);
  ASSERT_EQ(its.size(), 4u);
  auto merged = NewMergeIterator(std::move(its), false);
  std::vector<std::string> seen;
  for (merged->Rewind(); merged->Valid(); merged->Next()) {
    seen.push_back(std::string(merged->Key().substr(0, merged->Key().size() - 8)) + "@" +
                   std::to_string(ParseTs(merged->Key())) + "=" +
                   std::string(merged->Value().Value));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a@4=a4", "k@6=l2-k6", "k@5=l0-k5", "k@2=l0-k2",
                                            "m@4=m4", "n@4=n4", "x@3=x3"}));
  EXPECT_TRUE(merged->Close().ok());

  EXPECT_TRUE(lc.close().ok());
  for (uint64_t id : {1, 2, 5, 6, 7}) EXPECT_TRUE(Exists(id)) << id;  // close keeps the files
}

TEST_F(LevelsTest, OpenFailuresLeaveFilesAndNameTheFault) {
  struct Case {
    std::string name;
    std::function<void(LevelsTest&)> setup;
    std::string wantPrefix;
  } cases[] = {
      {"manifest table without a file",
       [](LevelsTest& t) {
         t.WriteTable(1, 0, {{KeyWithTs("a", 1), "a"}});
         t.Record(3, 1);
       },
       "file does not exist for table 3"},
      {"overlapping tables on level 1",
       [](LevelsTest& t) {
         t.WriteTable(1, 1, {{KeyWithTs("a", 1), "a"}, {KeyWithTs("c", 1), "c"}});
         t.WriteTable(2, 1, {{KeyWithTs("b", 1), "b"}, {KeyWithTs("d", 1), "d"}});
       },
       "Level validation: Levels Controller: Inter: Biggest(j-1)[1] \n"},
      {"table beyond the last level",
       [](LevelsTest& t) {
         t.WriteTable(1, 9, {{KeyWithTs("a", 1), "a"}});
       },
       "table 1 is at level 9, but MaxLevels is 7"},
      {"damaged table file",
       [](LevelsTest& t) {
         t.WriteTable(1, 0, {{KeyWithTs("a", 1), "a"}});
         std::ofstream(table::NewFilename(4, t.dir_.path()), std::ios::binary)
             << std::string(100, 'z');
         t.Record(4, 0);
       },
       "Opening table: \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    mf_ = Manifest{};
    c.setup(*this);
    auto s = newLevelsController(Deps(), mf_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().rfind(c.wantPrefix, 0), 0u) << s.error().Message();
    for (const auto& [id, tm] : mf_.Tables) {
      if (id != 3) {
        EXPECT_TRUE(Exists(id)) << id;
      }
    }
  }
}

// Many tables open through the three workers; one damaged table among them fails the open.
TEST_F(LevelsTest, ManyTablesOpenInParallel) {
  for (uint64_t id = 1; id <= 30; ++id) {
    char user[16];
    std::snprintf(user, sizeof(user), "key%03llu", static_cast<unsigned long long>(id));
    WriteTable(id, id <= 6 ? 0 : 3, {{KeyWithTs(user, 1), user}});
  }
  auto s = newLevelsController(Deps(), mf_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->level(0).numTables(), 6);
  EXPECT_EQ((*s)->level(3).numTables(), 24);
  EXPECT_TRUE((*s)->level(3).validate().ok());
  std::string buf;
  auto got = (*s)->get(KeyWithTs("key017", 5), ValueStruct{}, 0, &buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, "key017");
  EXPECT_TRUE((*s)->close().ok());

  std::ofstream(table::NewFilename(31, dir_.path()), std::ios::binary) << std::string(64, 'q');
  Record(31, 3);
  auto broken = newLevelsController(Deps(), mf_);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("000031.sst"), std::string::npos)
      << broken.error().Message();
  for (uint64_t id = 1; id <= 31; ++id) EXPECT_TRUE(Exists(id)) << id;
}

// A block that fails its checksum during a lookup is an error of the read, not "not found".
TEST_F(LevelsTest, DamagedBlockFailsTheLookup) {
  opt_.ChecksumVerificationMode = options::ChecksumVerificationMode::kVerifyOnBlockRead;
  WriteTable(1, 1, {{KeyWithTs("a", 1), "a"}, {KeyWithTs("b", 1), "b"}});
  auto s = newLevelsController(Deps(), mf_);
  ASSERT_TRUE(s) << s.error().Message();
  std::string buf;
  auto got = (*s)->get(KeyWithTs("b", 1), ValueStruct{}, 0, &buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Value, "b");
  {
    std::fstream f(table::NewFilename(1, dir_.path()),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(6);
    f.put('\x5a');  // inside the first block's entries; the mapping shares the file's pages
  }
  got = (*s)->get(KeyWithTs("b", 1), ValueStruct{}, 0, &buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("get key: ", 0), 0u) << got.error().Message();
  EXPECT_TRUE((*s)->close().ok());
}

TEST_F(LevelsTest, InMemoryMakesEmptyLevels) {
  opt_.Dir = opt_.ValueDir = "";
  opt_.InMemory = true;
  auto s = newLevelsController(Deps(), mf_);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->numLevels(), 7);
  EXPECT_EQ((*s)->nextFileID(), 0u);
  std::string buf;
  auto got = (*s)->get(KeyWithTs("k", 1), ValueStruct{}, 0, &buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ValueStruct{});
}

TEST_F(LevelsTest, AddLevel0TableRecordsInTheManifest) {
  auto opened = openOrCreateManifestFile(opt_);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& [mfile, replayed] = *opened;
  levelsDeps d = Deps();
  d.manifest = mfile.get();
  auto s = newLevelsController(d, replayed);
  ASSERT_TRUE(s) << s.error().Message();
  levelsController& lc = **s;
  EXPECT_EQ(lc.nextFileID(), 1u);

  const uint64_t id = lc.reserveFileID();
  Table* t = BuildFile({{KeyWithTs("a", 1), "a"}}, table::testing::TestOptions(), dir_.path(), id);
  ASSERT_TRUE(lc.addLevel0Table(t).ok());
  EXPECT_TRUE(t->DecrRef().ok());  // the creator's reference; the level keeps its own
  const Manifest m = mfile->manifestCopy();
  ASSERT_TRUE(m.Tables.contains(id));
  EXPECT_EQ(m.Tables.at(id).Level, 0);
  EXPECT_EQ(lc.level(0).numTables(), 1);

  // A manifest that takes no more changes: the error is returned and the table stays out.
  ASSERT_TRUE(mfile->close().ok());
  Table* u =
      BuildFile({{KeyWithTs("b", 1), "b"}}, table::testing::TestOptions(), dir_.path(), id + 1);
  EXPECT_FALSE(lc.addLevel0Table(u).ok());
  EXPECT_EQ(lc.level(0).numTables(), 1);
  EXPECT_TRUE(u->DecrRef().ok());
  EXPECT_TRUE(lc.close().ok());

  // Reopening from the manifest finds the table at level 0.
  auto again = openOrCreateManifestFile(opt_);
  ASSERT_TRUE(again);
  auto s2 = newLevelsController(Deps(), again->second);
  ASSERT_TRUE(s2) << s2.error().Message();
  EXPECT_EQ((*s2)->level(0).numTables(), 1);
  EXPECT_FALSE(Exists(id + 1));  // not in the manifest: removed
  EXPECT_TRUE((*s2)->close().ok());
}

// A full level 0 stalls the flush until compaction drains it; a fake clock advanced by every
// sleep times the stall.
TEST_F(LevelsTest, FullLevelZeroStallsTheFlush) {
  struct Case {
    int sleepsBeforeDrain;
    bool closeInstead;
    bool wantLogged;
  } cases[] = {{150, false, true}, {20, false, false}, {5, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleepsBeforeDrain);
    std::chrono::steady_clock::time_point fakeNow{};
    int sleeps = 0;
    bool closed = false;
    levelsController* lcp = nullptr;
    std::vector<Table*> made;
    levelsDeps d = Deps();
    d.now = [&] { return fakeNow; };
    d.isClosed = [&] { return closed; };
    d.sleep = [&](std::chrono::milliseconds ms) {
      EXPECT_EQ(ms, std::chrono::milliseconds(10));
      fakeNow += ms;
      if (++sleeps == c.sleepsBeforeDrain) {
        if (c.closeInstead) {
          closed = true;
        } else {
          EXPECT_TRUE(lcp->level(0).deleteTables({made[0]}).ok());  // "compaction"
        }
      }
    };
    opt_.InMemory = true;
    opt_.Dir = opt_.ValueDir = "";
    auto s = newLevelsController(d, Manifest{});
    ASSERT_TRUE(s);
    lcp = s->get();
    for (uint64_t i = 1; i <= 4; ++i)
      made.push_back(BuildInMemory({{KeyWithTs("k", i), "v"}}, table::testing::TestOptions(), i));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lcp->addLevel0Table(made[i]).ok());
    EXPECT_EQ(sleeps, 0);

    const int loggedBefore = logger_->count("L0 was stalled for ");
    const core::Error err = lcp->addLevel0Table(made[3]);
    EXPECT_EQ(sleeps, c.sleepsBeforeDrain);
    if (c.closeInstead) {
      EXPECT_TRUE(err.Is(ErrDBClosed));
      EXPECT_EQ(lcp->level(0).numTables(), 3);
      EXPECT_EQ(lcp->l0stallNs(), 0);
      EXPECT_EQ(lcp->l0stalls(), 0u);  // a stall cut short by the close is not counted
    } else {
      EXPECT_TRUE(err.ok());
      EXPECT_EQ(lcp->level(0).numTables(), 3);
      EXPECT_EQ(lcp->l0stallNs(), int64_t{c.sleepsBeforeDrain} * 10'000'000);
      EXPECT_EQ(lcp->l0stalls(), 1u);
    }
    EXPECT_EQ(logger_->count("L0 was stalled for ") - loggedBefore, c.wantLogged ? 1 : 0);
    if (c.wantLogged) {
      EXPECT_EQ(logger_->count("L0 was stalled for 1.5s\n"), 1);
    }
    for (Table* t : made) EXPECT_TRUE(t->DecrRef().ok());
    EXPECT_TRUE(lcp->close().ok());
  }
}

// A crash between creating a level-0 table and recording it: the table's data is synced by
// CreateTable, its name only by a directory sync. Whatever the crash keeps, the next open works:
//   - crash right after the create: the name is lost and the manifest does not list it;
//   - the flush records it (addLevel0Table syncs the directory before the manifest append): the
//     table survives and opens at level 0;
//   - the manifest append fails after the directory sync: the file survives unreferenced and
//     the open removes it.
TEST_F(LevelsTest, CrashAroundALevel0TableCreationReopensCleanly) {
  auto ffs = std::make_shared<FaultFS>();
  opt_.FS = ffs;
  table::Options topt = table::testing::TestOptions();
  topt.FS = ffs;
  struct Opened {
    std::unique_ptr<manifestFile> mf;
    std::unique_ptr<levelsController> lc;
  };
  auto open = [&]() -> Opened {
    auto m = openOrCreateManifestFile(opt_);
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) return {};
    levelsDeps d = Deps();
    d.manifest = m->first.get();
    auto s = newLevelsController(d, m->second);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return {};
    return {std::move(m->first), std::move(*s)};
  };
  auto crash = [&](Opened& o) {
    EXPECT_FALSE(o.lc->close());
    EXPECT_FALSE(o.mf->close());
    o = {};
    ffs->ClearFaults();
    EXPECT_FALSE(ffs->DropUnsyncedData());
  };

  Opened o = open();
  ASSERT_TRUE(o.lc);
  // Created, then a crash: the name never reached the disk.
  uint64_t id = o.lc->reserveFileID();
  Table* lost = BuildFile({{KeyWithTs("a", 1), "a"}}, topt, dir_.path(), id);
  ASSERT_NE(lost, nullptr);
  ASSERT_FALSE(lost->Close());
  crash(o);
  EXPECT_FALSE(Exists(id));
  o = open();
  ASSERT_TRUE(o.lc);
  EXPECT_EQ(o.lc->level(0).numTables(), 0);

  // Created and recorded, then a crash: the table is there at level 0.
  id = o.lc->reserveFileID();
  Table* kept = BuildFile({{KeyWithTs("b", 1), "b"}}, topt, dir_.path(), id);
  ASSERT_NE(kept, nullptr);
  ASSERT_FALSE(o.lc->addLevel0Table(kept));
  ASSERT_FALSE(kept->DecrRef());
  crash(o);
  o = open();
  ASSERT_TRUE(o.lc);
  EXPECT_EQ(o.lc->level(0).numTables(), 1);
  std::string buf;
  auto vs = o.lc->get(KeyWithTs("b", 5), ValueStruct{}, 0, &buf);
  ASSERT_TRUE(vs) << vs.error().Message();
  EXPECT_EQ(vs->Value, "b");

  // The directory sync happens, the manifest append fails: an unreferenced file, removed by the
  // next open.
  const uint64_t recorded = id;
  id = o.lc->reserveFileID();
  Table* orphan = BuildFile({{KeyWithTs("c", 1), "c"}}, topt, dir_.path(), id);
  ASSERT_NE(orphan, nullptr);
  ffs->FailOn(FsOp::kWrite, "MANIFEST");
  EXPECT_TRUE(o.lc->addLevel0Table(orphan).Is(ErrInjected));
  EXPECT_EQ(o.lc->level(0).numTables(), 1);
  ASSERT_FALSE(orphan->Close());
  crash(o);
  EXPECT_TRUE(Exists(id));
  o = open();
  ASSERT_TRUE(o.lc);
  EXPECT_FALSE(Exists(id));
  EXPECT_TRUE(Exists(recorded));
  EXPECT_EQ(o.lc->level(0).numTables(), 1);
  EXPECT_FALSE(o.lc->close());
  EXPECT_FALSE(o.mf->close());
}

// A failed directory sync keeps the table out of the manifest and the level.
TEST_F(LevelsTest, AddLevel0TableFailsWhenTheDirectorySyncFails) {
  auto ffs = std::make_shared<FaultFS>();
  opt_.FS = ffs;
  auto m = openOrCreateManifestFile(opt_);
  ASSERT_TRUE(m) << m.error().Message();
  levelsDeps d = Deps();
  d.manifest = m->first.get();
  auto s = newLevelsController(d, m->second);
  ASSERT_TRUE(s) << s.error().Message();
  table::Options topt = table::testing::TestOptions();
  topt.FS = ffs;
  Table* t = BuildFile({{KeyWithTs("a", 1), "a"}}, topt, dir_.path(), (*s)->reserveFileID());
  ASSERT_NE(t, nullptr);
  ffs->FailOn(FsOp::kSyncDir, "");
  EXPECT_TRUE((*s)->addLevel0Table(t).Is(ErrInjected));
  EXPECT_TRUE(m->first->manifestCopy().Tables.empty());
  EXPECT_EQ((*s)->level(0).numTables(), 0);
  EXPECT_FALSE(t->DecrRef());
  EXPECT_FALSE((*s)->close());
}

}  // namespace
}  // namespace ketradb
