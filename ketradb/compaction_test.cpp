#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/base/value_pointer.h"
#include "ketradb/compaction_status.h"
#include "ketradb/levels.h"
#include "ketradb/manifest.h"
#include "ketradb/manifest_format.h"
#include "ketradb/options.h"
#include "ketradb/table/builder.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/iterator.h"
#include "ketradb/table/merge_iterator.h"
#include "ketradb/table/test_util.h"

namespace ketradb {
namespace {

using table::Table;
using table::testing::TempDir;
namespace fs = std::filesystem;

// One stored version.
struct Rec {
  std::string key;
  uint64_t version = 0;
  uint8_t meta = 0;
  std::string value;
  uint64_t expiresAt = 0;
  bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << r.key << "@" << r.version << "/m" << int(r.meta) << "=" << r.value;
}

std::string VP(uint32_t fid, uint32_t len) {
  std::string s;
  ValuePointer{.Fid = fid, .Len = len, .Offset = 0}.AppendTo(&s);
  return s;
}

class CompactionTest : public ::testing::Test {
 public:
  CompactionTest() {
    opt_.Dir = opt_.ValueDir = dir_.path();
    opt_.MetricsEnabled = false;
    opt_.NumLevelZeroTables = 5;
    opt_.NumLevelZeroTablesStall = 15;
    opt_.MaxLevels = 4;
  }
  ~CompactionTest() override { Close(); }

  void Open() {
    auto m = openOrCreateManifestFile(opt_);
    ASSERT_TRUE(m) << m.error().Message();
    mfile_ = std::move(m->first);
    levelsDeps d;
    d.opt = &opt_;
    d.manifest = mfile_.get();
    d.discardTs = [this] { return discardTs_.load(); };
    d.updateDiscardStats = [this](const DiscardCounts& s) {
      std::lock_guard lock(statsMu_);
      for (const auto& [fid, n] : s) stats_[fid] += n;
    };
    d.wallNow = [this] { return std::chrono::system_clock::now() + clockSkew_; };
    d.compactorWait = compactorWait_;
    auto lc = newLevelsController(std::move(d), m->second);
    ASSERT_TRUE(lc) << lc.error().Message();
    lc_ = std::move(*lc);
  }
  void Close() {
    if (lc_) {
      EXPECT_TRUE(lc_->close().ok());
    }
    lc_.reset();
    if (mfile_) {
      EXPECT_TRUE(mfile_->close().ok());
    }
    mfile_.reset();
  }

  table::Options TableOpts() const {
    table::Options o = table::BuildTableOptions(opt_, nullptr, nullptr, nullptr, nullptr);
    return o;
  }
  // Builds table `id` from records sorted here; REQUIRES: keys distinct.
  Table* Build(std::vector<Rec> recs, uint64_t id = 0) {
    std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) {
      return CompareKeys(KeyWithTs(a.key, a.version), KeyWithTs(b.key, b.version)) < 0;
    });
    if (id == 0) id = lc_->reserveFileID();
    table::Builder b(TableOpts());
    for (const Rec& r : recs) {
      ValueStruct vs{.Meta = r.meta, .ExpiresAt = r.expiresAt, .Value = r.value};
      b.Add(KeyWithTs(r.key, r.version), vs, 0);
    }
    auto t = Table::Create(table::NewFilename(id, dir_.path()), b);
    b.Close();
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : nullptr;
  }
  void AddL0(std::vector<Rec> recs) {
    Table* t = Build(std::move(recs));
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(lc_->addLevel0Table(t).ok());
    ASSERT_TRUE(t->DecrRef().ok());
  }
  // Places a table at `level` through the manifest and the level (as a compaction would).
  void AddAt(int level, std::vector<Rec> recs) {
    Table* t = Build(std::move(recs));
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(mfile_
                    ->addChanges(
                        {newCreateChange(t->ID(), level, 0, options::CompressionType::kNone)}, opt_)
                    .ok());
    ASSERT_TRUE(lc_->level(level).replaceTables({}, {t}).ok());
    ASSERT_TRUE(t->DecrRef().ok());
  }

  // A last-level table of 10400 keys at version 2, each over a stale 1 KiB version 1 (over
  // 10 MiB of stale data). Returns its id.
  uint64_t AddStaleLastLevelTable() {
    const uint64_t id = lc_->reserveFileID();
    table::Builder b(TableOpts());
    const std::string value(1024, 's');
    for (int i = 0; i < 10400; ++i) {
      const std::string key = "k" + std::to_string(100000 + i);
      b.Add(KeyWithTs(key, 2), ValueStruct{.Value = "new"}, 0);
      b.AddStaleKey(KeyWithTs(key, 1), ValueStruct{.Value = value}, 0);
    }
    auto t = Table::Create(table::NewFilename(id, dir_.path()), b);
    b.Close();
    EXPECT_TRUE(t);
    if (!t) return id;
    EXPECT_GE((*t)->StaleDataSize(), 10u << 20);
    EXPECT_TRUE(
        mfile_->addChanges({newCreateChange(id, 3, 0, options::CompressionType::kNone)}, opt_)
            .ok());
    EXPECT_TRUE(lc_->level(3).replaceTables({}, {*t}).ok());
    EXPECT_TRUE((*t)->DecrRef().ok());
    return id;
  }

  // Everything the levels hold, in key order.
  std::vector<Rec> Dump(int fromLevel = 0, int toLevel = 99) {
    std::vector<std::unique_ptr<Iterator>> iters;
    for (int i = fromLevel; i < lc_->numLevels() && i <= toLevel; ++i) {
      lc_->level(i).appendIterators(iters, false, nullptr);
    }
    std::vector<Rec> out;
    auto it = NewMergeIterator(std::move(iters), false);
    if (!it) return out;
    for (it->Rewind(); it->Valid(); it->Next()) {
      const ValueStruct vs = it->Value();
      out.push_back(Rec{std::string(ParseKey(it->Key())), ParseTs(it->Key()), vs.Meta,
                        std::string(vs.Value), vs.ExpiresAt});
    }
    EXPECT_TRUE(it->Close().ok());
    return out;
  }
  std::vector<uint64_t> Ids(int level) {
    std::vector<uint64_t> ids;
    for (const TableInfo& i : lc_->getTableInfo()) {
      if (i.Level == level) ids.push_back(i.ID);
    }
    return ids;
  }
  compactionPriority Forced(int level) {
    compactionPriority p;
    p.level = level;
    p.score = 1.73;
    p.t = lc_->levelTargets();
    return p;
  }

  TempDir dir_;
  Options opt_;
  std::atomic<uint64_t> discardTs_{1000};
  std::chrono::seconds clockSkew_{0};
  // Compactor ticks of 1 ms: the loop runs quickly and still ends with its closer.
  std::function<bool(const core::Context&, std::chrono::milliseconds)> compactorWait_ =
      [](const core::Context& closer, std::chrono::milliseconds) {
        return !closer.WaitFor(std::chrono::milliseconds(1));
      };
  std::mutex statsMu_;
  DiscardCounts stats_;
  std::unique_ptr<manifestFile> mfile_;
  std::unique_ptr<levelsController> lc_;
};

TEST(KeyRangeTest, OverlapExtendAndSplits) {
  const keyRange ab{.left = KeyWithTs("a", UINT64_MAX), .right = KeyWithTs("b", 0)};
  const keyRange cd{.left = KeyWithTs("c", UINT64_MAX), .right = KeyWithTs("d", 0)};
  const keyRange bc{.left = KeyWithTs("b", UINT64_MAX), .right = KeyWithTs("c", 0)};
  EXPECT_TRUE(keyRange{}.overlapsWith(ab));   // empty overlaps everything
  EXPECT_FALSE(ab.overlapsWith(keyRange{}));  // nothing overlaps empty
  EXPECT_TRUE(infRange().overlapsWith(ab));
  EXPECT_TRUE(ab.overlapsWith(infRange()));
  EXPECT_FALSE(ab.overlapsWith(cd));
  EXPECT_FALSE(cd.overlapsWith(ab));
  EXPECT_TRUE(ab.overlapsWith(bc));
  EXPECT_TRUE(bc.overlapsWith(cd));
  keyRange r;
  r.extend(keyRange{});
  EXPECT_TRUE(r.isEmpty());
  r.extend(cd);
  r.extend(ab);
  EXPECT_TRUE(r.equals(keyRange{.left = ab.left, .right = cd.right}));
  EXPECT_EQ(keyRange{}.String(), "[left=, right=, inf=false]");
}

TEST_F(CompactionTest, SplitsFollowTheBottomTables) {
  Open();
  std::vector<Table*> bot;
  for (int i = 0; i < 10; ++i) {
    bot.push_back(Build({{"k" + std::to_string(i), 1}}));
  }
  struct Case {
    int bottom;
    size_t splits;
  } cases[] = {{10, 4}, {2, 1}, {0, 0}, {3, 1}, {4, 2}};
  for (const Case& c : cases) {
    compactDef def;
    def.bot.assign(bot.begin(), bot.begin() + c.bottom);
    def.thisRange = getKeyRange(def.bot);
    def.nextRange = def.thisRange;
    addSplits(def);
    ASSERT_EQ(def.splits.size(), c.splits) << c.bottom;
    if (c.splits == 0) continue;
    EXPECT_TRUE(def.splits.back().right.empty());
    for (size_t i = 0; i + 1 < def.splits.size(); ++i) {
      EXPECT_EQ(def.splits[i].right, def.splits[i + 1].left);  // contiguous
    }
  }
  if (true) {
    compactDef def;
    def.bot = bot;
    def.thisRange = def.nextRange = getKeyRange(bot);
    addSplits(def);
    EXPECT_EQ(def.splits[0].right, KeyWithTs("k2", 0));
    EXPECT_EQ(def.splits[1].right, KeyWithTs("k5", 0));
  }
  for (Table* t : bot) ASSERT_TRUE(t->DecrRef().ok());
}

TEST_F(CompactionTest, StatusReservesDisjointRangesAndReleasesThem) {
  Open();
  Table* a = Build({{"a", 1}, {"c", 1}});
  Table* b = Build({{"b", 1}});
  Table* z = Build({{"z", 1}});
  compactStatus st(4);
  auto def = [&](std::vector<Table*> top, int from, int to, int64_t size) {
    compactDef d;
    d.thisLevel = &lc_->level(from);
    d.nextLevel = &lc_->level(to);
    d.top = top;
    d.thisRange = d.nextRange = getKeyRange(d.top);
    d.thisSize = size;
    return d;
  };
  const compactDef first = def({a}, 1, 2, 100);
  ASSERT_TRUE(st.compareAndAdd(first));
  EXPECT_FALSE(st.compareAndAdd(def({b}, 1, 2, 10)));  // inside a's range on level 1
  const compactDef other = def({z}, 1, 2, 7);
  EXPECT_TRUE(st.compareAndAdd(other));
  EXPECT_EQ(st.delSize(1), 107);
  EXPECT_TRUE(st.isCompacting(a->ID()));
  EXPECT_FALSE(st.isCompacting(b->ID()));
  st.remove(first);
  EXPECT_EQ(st.delSize(1), 7);
  EXPECT_FALSE(st.isCompacting(a->ID()));
  EXPECT_TRUE(st.compareAndAdd(def({b}, 1, 2, 10)));
  // One level, both ranges equal (a last-level rewrite): released together.
  const compactDef same = def({a}, 3, 3, 5);
  ASSERT_TRUE(st.compareAndAdd(same));
  st.remove(same);
  EXPECT_FALSE(st.overlapsWith(3, getKeyRange(std::vector<Table*>{a})));
  EXPECT_DEATH(st.remove(first), "keyRange not found");
  for (Table* t : {a, b, z}) ASSERT_TRUE(t->DecrRef().ok());
}

// Overlapping level-0 tables with random versions and deletions, compacted into the base level,
// keep exactly the newest version of each key, and no key whose newest version is a deletion.
TEST_F(CompactionTest, LevelZeroIntoBaseKeepsNewestVersionsLikeAModel) {
  opt_.BaseTableSize = 1 << 10;  // many output tables
  opt_.BlockSize = 256;
  discardTs_ = UINT64_MAX;
  Open();
  std::mt19937 rng(7);
  std::map<std::string, Rec> newest;
  uint64_t version = 1;
  for (int t = 0; t < 4; ++t) {
    std::map<std::string, Rec> recs;
    for (const std::string edge : {"k0000", "k0999"}) recs[edge] = Rec{edge, version++, 0, "edge"};
    for (int i = 0; i < 600; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%04d", int(rng() % 1000));
      Rec r{key, version++, 0, std::string(20, char('a' + t))};
      if (rng() % 5 == 0) {
        r.meta = kMetaDeleted;
        r.value.clear();
      }
      recs[key] = r;
    }
    std::vector<Rec> list;
    for (auto& [k, r] : recs) {
      list.push_back(r);
      newest[k] = r;  // later tables hold newer versions
    }
    AddL0(list);
  }
  const uint64_t before = lc_->nextFileID();
  const std::vector<uint64_t> oldIds = Ids(0);
  EXPECT_EQ(lc_->compactionsDone(), 0u);
  ASSERT_TRUE(lc_->doCompact(1, Forced(0)).ok());
  EXPECT_EQ(lc_->compactionsDone(), 1u);
  const int base = lc_->levelTargets().baseLevel;
  EXPECT_TRUE(Ids(0).empty());
  EXPECT_GT(Ids(base).size(), 1u);
  EXPECT_GE(Ids(base).front(), before);
  for (uint64_t id : oldIds) EXPECT_FALSE(fs::exists(table::NewFilename(id, dir_.path())));
  EXPECT_TRUE(lc_->level(base).validate().ok());

  std::vector<Rec> want;
  for (const auto& [k, r] : newest) {
    if (!(r.meta & kMetaDeleted)) want.push_back(r);
  }
  EXPECT_EQ(Dump(), want);
  EXPECT_EQ(lc_->compStatus().delSizes(), std::vector<int64_t>(4, 0));

  // The manifest now lists exactly the new tables, and a reopen finds the same data.
  Manifest m = mfile_->manifestCopy();
  std::set<uint64_t> listed;
  for (const auto& [id, tm] : m.Tables) {
    listed.insert(id);
    EXPECT_EQ(tm.Level, base);
  }
  const std::vector<uint64_t> now = Ids(base);
  EXPECT_EQ(listed, std::set<uint64_t>(now.begin(), now.end()));
  Close();
  Open();
  EXPECT_EQ(Ids(base), now);
  EXPECT_EQ(Dump(), want);
  std::string buf;
  for (const Rec& r : want) {
    auto got = lc_->get(KeyWithTs(r.key, UINT64_MAX), ValueStruct{}, 0, &buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Version, r.version) << r.key;
  }

  // A second round meets the many base-level tables: it runs in parallel splits.
  ASSERT_GE(now.size(), 10u);
  for (int t = 0; t < 2; ++t) {
    std::vector<Rec> list;
    for (int i = 0; i < 1000; i += 3 + t) {
      char key[8];
      std::snprintf(key, sizeof key, "k%04d", i);
      Rec r{key, version++, uint8_t(i % 7 == 0 ? kMetaDeleted : 0), i % 7 == 0 ? "" : "new"};
      list.push_back(r);
      newest[key] = r;
    }
    AddL0(list);
  }
  ASSERT_TRUE(lc_->doCompact(1, Forced(0)).ok());
  want.clear();
  for (const auto& [k, r] : newest) {
    if (!(r.meta & kMetaDeleted)) want.push_back(r);
  }
  EXPECT_TRUE(Ids(0).empty());
  EXPECT_TRUE(lc_->level(base).validate().ok());
  EXPECT_EQ(Dump(), want);
}

// The version-dropping rules, one compaction of level 1 into level 2 each (level 3 below).
TEST_F(CompactionTest, DropsWhatNoReaderSees) {
  struct Case {
    const char* name;
    std::vector<Rec> top;
    std::vector<Rec> bot;
    std::vector<Rec> deeper;  // at level 3
    uint64_t discardTs;
    int keep;
    std::vector<Rec> want;  // levels 1 and 2 afterwards
  };
  const Rec del5{"k", 5, kMetaDeleted};
  const std::vector<Case> cases = {
      {"newest of 9, 7, 5",
       {{"k", 9, 0, "9"}, {"k", 7, 0, "7"}},
       {{"k", 5, 0, "5"}},
       {},
       100,
       1,
       {{"k", 9, 0, "9"}}},
      {"keep two",
       {{"k", 9, 0, "9"}, {"k", 7, 0, "7"}},
       {{"k", 5, 0, "5"}},
       {},
       100,
       2,
       {{"k", 9, 0, "9"}, {"k", 7, 0, "7"}}},
      {"above discardTs all kept",
       {{"k", 9, 0, "9"}, {"k", 7, 0, "7"}},
       {{"k", 5, 0, "5"}},
       {},
       7,
       1,
       {{"k", 9, 0, "9"}, {"k", 7, 0, "7"}}},
      {"deletion dropped",
       {{"k", 9, kMetaDeleted}, {"m", 1, 0, "m"}},
       {{"k", 5, 0, "5"}},
       {},
       100,
       1,
       {{"m", 1, 0, "m"}}},
      {"deletion kept over deeper data",
       {{"k", 9, kMetaDeleted}, {"m", 1, 0, "m"}},
       {{"k", 5, 0, "5"}},
       {{"k", 2, 0, "2"}},
       100,
       1,
       {{"k", 9, kMetaDeleted}, {"m", 1, 0, "m"}}},
      {"expired dropped",
       {{"k", 9, 0, "9", 1}, {"m", 1, 0, "m"}},
       {{"k", 5, 0, "5"}},
       {},
       100,
       1,
       {{"m", 1, 0, "m"}}},
      {"merge entry kept, not counted",
       {{"k", 9, kMetaMergeEntry, "9"}, {"k", 7, 0, "7"}},
       {{"k", 5, 0, "5"}},
       {},
       100,
       1,
       {{"k", 9, kMetaMergeEntry, "9"}, {"k", 7, 0, "7"}}},
      {"discard older",
       {{"k", 9, 0, "9"}, {"k", 7, kMetaDiscardOlder, "7"}},
       {{"k", 5, 0, "5"}},
       {},
       100,
       3,
       {{"k", 9, 0, "9"}, {"k", 7, kMetaDiscardOlder, "7"}}},
      {"discardTs zero keeps everything",
       {{"k", 9, 0, "9"}, del5},
       {{"k", 3, 0, "3"}},
       {},
       0,
       1,
       {{"k", 9, 0, "9"}, del5, {"k", 3, 0, "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    opt_.NumVersionsToKeep = c.keep;
    discardTs_ = c.discardTs;
    Open();
    AddAt(1, c.top);
    AddAt(2, c.bot);
    if (!c.deeper.empty()) AddAt(3, c.deeper);
    ASSERT_TRUE(lc_->doCompact(1, Forced(1)).ok());
    EXPECT_TRUE(Ids(1).empty());
    EXPECT_EQ(Dump(1, 2), c.want);
    EXPECT_EQ(Dump(3), c.deeper);
  }
}

// An older version above the compacted levels (newer data was written below it by a level-0
// compaction into a deeper base level) keeps the deletion marker alive.
TEST_F(CompactionTest, OlderVersionAboveKeepsTheDeletionMarker) {
  Open();
  AddAt(1, {{"k", 3, 0, "old"}});
  AddAt(2, {{"k", 9, kMetaDeleted}, {"m", 1, 0, "m"}});
  AddAt(3, {{"z", 1, 0, "z"}});
  ASSERT_TRUE(lc_->doCompact(1, Forced(2)).ok());
  EXPECT_TRUE(Ids(2).empty());
  std::string buf;
  auto got = lc_->get(KeyWithTs("k", UINT64_MAX), ValueStruct{}, 0, &buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, 9u);
  EXPECT_TRUE(got->Meta & kMetaDeleted);
}

TEST_F(CompactionTest, DroppedValuePointersReachTheDiscardStats) {
  Open();
  AddAt(1, {{"k", 9, kMetaValuePointer, VP(3, 100)}, {"k", 8, kMetaValuePointer, VP(3, 50)}});
  AddAt(2, {{"k", 5, kMetaValuePointer, VP(4, 70)}, {"z", 5, 0, "z"}});
  ASSERT_TRUE(lc_->doCompact(1, Forced(1)).ok());
  EXPECT_EQ(stats_, (DiscardCounts{{3, 50}, {4, 70}}));
  EXPECT_EQ(Dump().size(), 2u);
}

// A table that fills up in the middle of one key's versions takes the rest of them.
TEST_F(CompactionTest, NeverCutsInsideOneKey) {
  opt_.BaseTableSize = 4 << 10;
  discardTs_ = 0;  // keep every version
  Open();
  std::vector<Rec> top, bot;
  for (int i = 0; i < 40; ++i) {
    for (uint64_t v = 1; v <= 30; ++v) {
      (v % 2 ? top : bot).push_back({"key" + std::to_string(100 + i), v, 0, std::string(200, 'x')});
    }
  }
  AddAt(1, top);
  AddAt(2, bot);
  ASSERT_TRUE(lc_->doCompact(1, Forced(1)).ok());
  ASSERT_GT(Ids(2).size(), 2u);
  std::set<std::string> seen;
  std::shared_lock lock(lc_->level(2));
  for (const Table* t : lc_->level(2).tablesLocked()) {
    std::set<std::string> keys;
    auto it = const_cast<Table*>(t)->NewIterator(0);
    for (it->Rewind(); it->Valid(); it->Next()) keys.insert(std::string(ParseKey(it->Key())));
    ASSERT_TRUE(it->Close().ok());
    for (const std::string& k : keys) EXPECT_TRUE(seen.insert(k).second) << k << " in two tables";
  }
  EXPECT_EQ(seen.size(), 40u);
}

// A build that fails (the next table file cannot be created) leaves the levels, the manifest
// and the old files as they were, and the reservations released.
TEST_F(CompactionTest, FailedBuildLeavesOldTables) {
  Open();
  AddL0({{"a", 1, 0, "a1"}, {"c", 2, 0, "c2"}});
  AddL0({{"a", 3, 0, "a3"}, {"b", 4, 0, "b4"}});
  const std::vector<Rec> before = Dump();
  const Manifest mBefore = mfile_->manifestCopy();
  const std::vector<uint64_t> l0 = Ids(0);
  const std::string blocker = table::NewFilename(lc_->nextFileID(), dir_.path());
  std::ofstream(blocker) << "in the way";

  core::Error err = lc_->doCompact(1, Forced(0));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("while running compactions for: "), std::string::npos);
  EXPECT_EQ(lc_->compactionsDone(), 0u);  // a failed compaction is not counted
  EXPECT_EQ(Ids(0), l0);
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(mfile_->manifestCopy().Tables.size(), mBefore.Tables.size());
  for (uint64_t id : l0) EXPECT_TRUE(fs::exists(table::NewFilename(id, dir_.path())));
  EXPECT_EQ(lc_->compStatus().delSizes(), std::vector<int64_t>(4, 0));
  EXPECT_FALSE(lc_->compStatus().isCompacting(l0[0]));

  // With the blocker gone the same compaction succeeds.
  fs::remove(blocker);
  // As at close: no targets, adjusted 0; the targets are computed.
  ASSERT_TRUE(lc_->doCompact(173, compactionPriority{.level = 0, .score = 1.73}).ok());
  EXPECT_TRUE(Ids(0).empty());
  EXPECT_EQ(Dump(), (std::vector<Rec>{{"a", 3, 0, "a3"}, {"b", 4, 0, "b4"}, {"c", 2, 0, "c2"}}));
}

// A damaged block in an input table fails the compaction instead of writing a shorter output.
TEST_F(CompactionTest, DamagedInputFailsTheCompaction) {
  opt_.ChecksumVerificationMode = options::ChecksumVerificationMode::kVerifyOnBlockRead;
  opt_.BlockSize = 256;
  Open();
  std::vector<Rec> many;
  for (int i = 0; i < 200; ++i) many.push_back({"k" + std::to_string(1000 + i), 1, 0, "value"});
  AddL0(many);
  AddL0({{"k1000", 2, 0, "new"}, {"k1199", 2, 0, "new"}});
  const std::vector<uint64_t> l0 = Ids(0);
  {
    std::fstream f(table::NewFilename(l0[0], dir_.path()),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(600);
    f.put('\xAA').put('\x55').put('\xAA');
  }
  core::Error err = lc_->doCompact(1, Forced(0));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("checksum"), std::string::npos) << err.Message();
  EXPECT_EQ(Ids(0), l0);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    files += e.path().extension() == ".sst" ? 1 : 0;
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(mfile_->manifestCopy().Tables.size(), 2u);
}

// A manifest that refuses the exchange: the levels keep the old tables and the next open
// finds all the data (the new files are left for it to sort out).
TEST_F(CompactionTest, FailedManifestAppendKeepsLevelsConsistent) {
  Open();
  AddL0({{"a", 1, 0, "a1"}, {"c", 2, 0, "c2"}});
  AddL0({{"a", 3, 0, "a3"}});
  const std::vector<Rec> before = Dump();
  ASSERT_TRUE(mfile_->close().ok());
  ASSERT_TRUE(lc_->doCompact(1, Forced(0)));
  EXPECT_EQ(Ids(0).size(), 2u);
  EXPECT_EQ(Dump(), before);
  ASSERT_TRUE(lc_->close().ok());
  lc_.reset();
  mfile_.reset();
  Open();
  EXPECT_EQ(Ids(0).size(), 2u);
  EXPECT_EQ(Dump(), before);
}

TEST_F(CompactionTest, LevelZeroToLevelZeroNeedsFourOldTables) {
  Open();
  for (int i = 0; i < 3; ++i) AddL0({{"k", uint64_t(i + 1), 0, "v"}});
  compactionPriority p = Forced(0);
  p.adjusted = 0.5;  // level 0 less urgent than its base: only the level-0 merge may run
  EXPECT_TRUE(lc_->doCompact(0, p).Is(errFillTables));
  AddL0({{"k", 4, 0, "v4"}, {"z", 4, 0, "z"}});
  EXPECT_TRUE(lc_->doCompact(0, p).Is(errFillTables));  // too young
  clockSkew_ = std::chrono::seconds(11);
  EXPECT_TRUE(lc_->doCompact(1, p).Is(errFillTables));  // only compactor 0 merges level 0
  ASSERT_TRUE(lc_->doCompact(0, p).ok());
  ASSERT_EQ(Ids(0).size(), 1u);
  EXPECT_EQ(Dump(), (std::vector<Rec>{{"k", 4, 0, "v4"}, {"z", 4, 0, "z"}}));
}

// Compactor 0 runs level 0 whenever its score is at least 1, even when its base level is fuller
// (adjusted below 1); the other compactors stop at the first priority below 1.
TEST_F(CompactionTest, OnlyCompactorZeroRunsALessUrgentLevelZero) {
  opt_.NumLevelZeroTables = 2;
  opt_.BaseLevelSize = 4 << 10;
  Open();
  // Level 3 above BaseLevelSize makes level 2 the base; level 2 well over its target.
  std::vector<Rec> last, base;
  for (int i = 0; i < 1000; ++i)
    last.push_back({"c" + std::to_string(10000 + i), 1, 0, "vvvvvvvv"});
  for (int i = 0; i < 600; ++i) base.push_back({"b" + std::to_string(10000 + i), 1, 0, "vvvvvvvv"});
  AddAt(3, last);
  AddAt(2, base);
  AddL0({{"a", 5, 0, "a5"}});
  AddL0({{"a", 6, 0, "a6"}});
  ASSERT_EQ(lc_->levelTargets().baseLevel, 2);
  auto prios = lc_->pickCompactLevels();
  ASSERT_EQ(prios.size(), 2u);
  EXPECT_EQ(prios[0].level, 2);
  EXPECT_GE(prios[0].adjusted, 1.0);
  EXPECT_EQ(prios[1].level, 0);
  EXPECT_GE(prios[1].score, 1.0);
  EXPECT_LT(prios[1].adjusted, 1.0);
  EXPECT_EQ(lc_->getLevelInfo()[0].Adjusted, prios[1].adjusted);

  // Compactor 1 compacts level 2 and stops; level 0 is left alone.
  EXPECT_TRUE(lc_->runCompactRound(1));
  EXPECT_TRUE(Ids(2).empty());
  EXPECT_EQ(Ids(0).size(), 2u);
  EXPECT_TRUE(lc_->runCompactRound(0));
  EXPECT_TRUE(Ids(0).empty());
  std::string buf;
  auto got = lc_->get(KeyWithTs("a", 10), ValueStruct{}, 0, &buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, "a6");
}

// Level 0 goes into its base level whole, so a compaction out of the base level keeps it waiting.
// While level 0 is the most urgent and waits for one, a compactor starts no other compaction out
// of the base level (taking turns there would starve level 0); once the base level is free,
// level 0 goes first.
TEST_F(CompactionTest, UrgentLevelZeroWaitingForItsBaseLevelIsNotOvertaken) {
  opt_.NumLevelZeroTables = 2;
  opt_.BaseLevelSize = 4 << 10;
  opt_.Compression = options::CompressionType::kNone;
  Open();
  std::vector<Rec> last, b1, b2;
  for (int i = 0; i < 1000; ++i)
    last.push_back({"m" + std::to_string(10000 + i), 1, 0, "vvvvvvvv"});
  for (int i = 0; i < 200; ++i) {
    if (i < 100) b1.push_back({"c" + std::to_string(10000 + i), 1, 0, "vvvvvvvv"});
    b2.push_back({"p" + std::to_string(10000 + i), 1, 0, "vvvvvvvv"});
  }
  AddAt(3, last);
  Table* busy = Build(b1);
  ASSERT_NE(busy, nullptr);
  ASSERT_TRUE(mfile_->addChanges({newCreateChange(busy->ID(), 2, 0, opt_.Compression)}, opt_).ok());
  ASSERT_TRUE(lc_->level(2).replaceTables({}, {busy}).ok());
  AddAt(2, b2);
  for (int i = 0; i < 12; ++i)
    AddL0({{"a", uint64_t(i + 2), 0, "a"}, {"z", uint64_t(i + 2), 0, "z"}});
  ASSERT_EQ(lc_->levelTargets().baseLevel, 2);
  const auto prios = lc_->pickCompactLevels();
  ASSERT_EQ(prios.size(), 2u);
  ASSERT_EQ(prios[0].level, 0);
  ASSERT_EQ(prios[1].level, 2);
  ASSERT_GE(prios[1].adjusted, 1.0);

  // Another compactor moves `busy` from level 2 to level 3.
  compactDef running;
  running.thisLevel = &lc_->level(2);
  running.nextLevel = &lc_->level(3);
  running.top = {busy};
  running.thisRange = running.nextRange = getKeyRange(running.top);
  running.thisSize = static_cast<int64_t>(busy->Size());
  ASSERT_TRUE(lc_->compStatus().compareAndAdd(running));
  const auto waiting = lc_->pickCompactLevels();  // level 2 is still over its target
  ASSERT_EQ(waiting.size(), 2u);
  ASSERT_EQ(waiting[0].level, 0);
  ASSERT_GE(waiting[1].adjusted, 1.0);
  const std::vector<uint64_t> base = Ids(2);
  ASSERT_EQ(base.size(), 2u);
  EXPECT_FALSE(lc_->runCompactRound(1));
  EXPECT_FALSE(lc_->runCompactRound(0));
  EXPECT_EQ(Ids(2), base);  // the other level-2 table stays
  EXPECT_EQ(Ids(0).size(), 12u);

  lc_->compStatus().remove(running);
  EXPECT_TRUE(lc_->runCompactRound(1));
  EXPECT_TRUE(Ids(0).empty());
  ASSERT_TRUE(busy->DecrRef().ok());
}

// The last level rewrites an old table holding much stale data, alone when it is as large as the
// level's tables; a young table, or one with versions above the discard timestamp, is left.
TEST_F(CompactionTest, LastLevelRewritesOldStaleTables) {
  discardTs_ = 10;
  Open();
  const uint64_t id = AddStaleLastLevelTable();
  compactionPriority p;
  p.level = 3;
  p.t = lc_->levelTargets();
  EXPECT_TRUE(lc_->doCompact(2, p).Is(errFillTables));  // younger than an hour
  clockSkew_ = std::chrono::hours(2);
  discardTs_ = 1;
  EXPECT_TRUE(lc_->doCompact(2, p).Is(errFillTables));  // holds versions above discardTs
  discardTs_ = 10;
  ASSERT_TRUE(lc_->doCompact(2, p).ok());
  EXPECT_FALSE(fs::exists(table::NewFilename(id, dir_.path())));
  const std::vector<Rec> got = Dump();
  ASSERT_EQ(got.size(), 10400u);
  for (const Rec& r : got) EXPECT_EQ(r.version, 2u);
  EXPECT_EQ(lc_->level(3).getTotalStaleSize(), 0);
}

// With LmaxCompaction, compactor 2 rewrites the last level every 200 ticks.
TEST_F(CompactionTest, CompactorTwoRewritesTheLastLevelEvery200Ticks) {
  opt_.LmaxCompaction = true;
  opt_.NumCompactors = 3;
  discardTs_ = 10;
  clockSkew_ = std::chrono::hours(2);
  // Every compactor stops after its first delay and 201 ticks.
  compactorWait_ = [](const core::Context&, std::chrono::milliseconds) {
    thread_local int calls = 0;
    return ++calls <= 202;
  };
  Open();
  const uint64_t id = AddStaleLastLevelTable();
  lc_->startCompact(core::Context::Background());
  lc_->stopCompact();
  EXPECT_FALSE(fs::exists(table::NewFilename(id, dir_.path())));
  EXPECT_EQ(lc_->level(3).getTotalStaleSize(), 0);
  EXPECT_EQ(Dump().size(), 10400u);
}

// In memory the new tables are built from the builders' bytes, no file and no manifest.
TEST(CompactionInMemoryTest, CompactsWithoutFiles) {
  Options opt;
  opt.InMemory = true;
  opt.MetricsEnabled = false;
  opt.MaxLevels = 4;
  levelsDeps d;
  d.opt = &opt;
  d.discardTs = [] { return uint64_t{100}; };
  auto lc = newLevelsController(std::move(d), Manifest{});
  ASSERT_TRUE(lc);
  const table::Options topt = table::BuildTableOptions(opt, nullptr, nullptr, nullptr, nullptr);
  for (uint64_t v = 1; v <= 3; ++v) {
    table::Builder b(topt);
    b.Add(KeyWithTs("k", v), ValueStruct{.Value = "v" + std::to_string(v)}, 0);
    auto t = Table::OpenInMemory(b.Finish(), (*lc)->reserveFileID(), topt);
    b.Close();
    ASSERT_TRUE(t);
    ASSERT_TRUE((*lc)->addLevel0Table(*t).ok());
    ASSERT_TRUE((*t)->DecrRef().ok());
  }
  ASSERT_TRUE((*lc)->doCompact(1, compactionPriority{.level = 0, .score = 1.73}).ok());
  EXPECT_EQ((*lc)->level(0).numTables(), 0);
  std::string buf;
  auto got = (*lc)->get(KeyWithTs("k", 50), ValueStruct{}, 0, &buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, "v3");
  auto old = (*lc)->get(KeyWithTs("k", 2), ValueStruct{}, 0, &buf);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Version, 0u);  // below the discard timestamp only the newest version stays
  EXPECT_TRUE((*lc)->close().ok());
}

// Readers never miss a key while compactions swap the tables under them.
TEST_F(CompactionTest, ConcurrentReadsSeeEveryKey) {
  opt_.BaseTableSize = 8 << 10;
  Open();
  constexpr int kKeys = 300;
  uint64_t v = 1;
  for (int t = 0; t < 4; ++t) {
    std::vector<Rec> recs;
    for (int i = t; i < kKeys; i += 2) recs.push_back({"k" + std::to_string(1000 + i), v, 0, "v"});
    ++v;
    recs.push_back({"k1000", 10 + uint64_t(t), 0, "first"});
    recs.push_back({"k" + std::to_string(1000 + kKeys - 1), 10 + uint64_t(t), 0, "last"});
    AddL0(recs);
  }
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::string buf;
      while (!done.load()) {
        for (int i = 0; i < kKeys; i += 7) {
          auto got = lc_->get(KeyWithTs("k" + std::to_string(1000 + i), UINT64_MAX), ValueStruct{},
                              0, &buf);
          if (!got || got->Version == 0) misses.fetch_add(1);
        }
      }
    });
  }
  ASSERT_TRUE(lc_->doCompact(1, Forced(0)).ok());
  const int base = lc_->levelTargets().baseLevel;
  if (base + 1 < opt_.MaxLevels) {
    compactionPriority p = Forced(base);
    core::Error err = lc_->doCompact(1, p);
    EXPECT_TRUE(!err || err.Is(errFillTables)) << err.Message();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
}

// Running compactors drain level 0, so flushes stalled on a full level 0 go on; the compactors
// stop when their closer ends.
TEST_F(CompactionTest, CompactorsRelieveALevelZeroStall) {
  opt_.NumLevelZeroTables = 2;
  opt_.NumLevelZeroTablesStall = 3;
  opt_.NumCompactors = 2;
  Open();
  auto [closer, cancel] = core::WithCancel(core::Context::Background());
  lc_->startCompact(closer);
  std::vector<Rec> want;
  for (int i = 0; i < 8; ++i) {
    const Rec r{"k" + std::to_string(i), uint64_t(i + 1), 0, "v"};
    AddL0({r, {"zz", uint64_t(i + 1), 0, "z"}});
    want.push_back(r);
  }
  want.push_back({"zz", 8, 0, "z"});
  cancel();
  lc_->stopCompact();
  std::vector<Rec> got;
  std::string buf;
  for (const Rec& r : want) {
    auto g = lc_->get(KeyWithTs(r.key, UINT64_MAX), ValueStruct{}, 0, &buf);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Version, r.version) << r.key;
  }
}

// Four compactors on several levels at once, under a stream of flushes with overwrites and
// deletions: every key ends with its newest version, the levels stay ordered, and a reopen from
// the manifest finds the same.
TEST_F(CompactionTest, ConcurrentCompactorsKeepEveryNewestVersion) {
  opt_.NumLevelZeroTables = 2;
  opt_.NumLevelZeroTablesStall = 4;
  opt_.NumCompactors = 4;
  opt_.BaseLevelSize = 8 << 10;
  opt_.BaseTableSize = 2 << 10;
  opt_.BlockSize = 512;
  opt_.LevelSizeMultiplier = 3;
  discardTs_ = UINT64_MAX;
  Open();
  auto [closer, cancel] = core::WithCancel(core::Context::Background());
  lc_->startCompact(closer);
  std::mt19937 rng(11);
  std::map<std::string, Rec> newest;
  uint64_t version = 1;
  for (int t = 0; t < 40; ++t) {
    std::map<std::string, Rec> recs;
    const int base = int(rng() % 400);
    for (int i = 0; i < 60; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%04d", (base + int(rng() % 200)) % 1000);
      const bool del = rng() % 6 == 0;
      recs[key] =
          Rec{key, version++, uint8_t(del ? kMetaDeleted : 0), del ? "" : "v" + std::to_string(t)};
    }
    std::vector<Rec> list;
    for (auto& [k, r] : recs) {
      list.push_back(r);
      newest[k] = r;
    }
    AddL0(list);
  }
  cancel();
  lc_->stopCompact();
  auto check = [&] {
    for (int i = 0; i < lc_->numLevels(); ++i) EXPECT_TRUE(lc_->level(i).validate().ok());
    std::string buf;
    for (const auto& [k, r] : newest) {
      auto got = lc_->get(KeyWithTs(k, UINT64_MAX), ValueStruct{}, 0, &buf);
      ASSERT_TRUE(got);
      if (r.meta & kMetaDeleted) {
        EXPECT_TRUE(got->Version == 0 || (got->Version == r.version && (got->Meta & kMetaDeleted)))
            << k;
      } else {
        EXPECT_EQ(got->Version, r.version) << k;
        EXPECT_EQ(got->Value, r.value) << k;
      }
    }
  };
  check();
  int deeper = 0;
  for (int i = 1; i < lc_->numLevels(); ++i) deeper += lc_->level(i).numTables() > 0 ? 1 : 0;
  EXPECT_GE(deeper, 1);
  Close();
  Open();
  check();
}

}  // namespace
}  // namespace ketradb
