// What the engine-backed store adds to the store contract (store_contract_test.cpp): its
// conflict retry, its open and close, the keys it leaves in the engine, stored records it cannot
// read, and the engine figures.
#include "service/store/ketra_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/json.h"
#include "ketradb/db.h"
#include "service/store/conflict_retry.h"
#include "service/store/ketra_store_keys.h"
#include "testing/temp_dir.h"

namespace bridge {
namespace {

using std::chrono::milliseconds;

TEST(ConflictRetry, RepeatsConflictsWithDoublingWaitsThenGivesUp) {
  std::vector<int64_t> waits;
  // Stands in for the real wait, so the test does not sleep: it notes the length asked for and
  // returns no error, which lets the retry go on.
  auto recordWait = [&](const core::Context&, milliseconds d) {
    waits.push_back(d.count());
    return core::Error();
  };
  int runs = 0;
  core::Error err = withConflictRetry(
      core::Context(),
      [&] {
        ++runs;
        return core::Wrap(ketradb::ErrConflict, "commit: ");  // found through the chain too
      },
      recordWait);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ketra_store: gave up after 32 ErrConflict retries");
  EXPECT_EQ(runs, 32);
  // Each of the 32 conflicts is followed by a wait, the last one too: 2, 4, 8 and 16 ms, then 28
  // waits at the cap of 32 ms.
  std::vector<int64_t> want = {2, 4, 8, 16};
  want.resize(32, 32);
  EXPECT_EQ(waits, want);

  // Success and other errors end at once, unchanged.
  const core::Error other = core::New("Key cannot be empty");
  // With 3 conflicts the operation returns ErrConflict on runs 1 to 3 and `outcome` on run 4,
  // hence 4 runs and 3 waits; with 0 the first run settles it and nothing waits.
  for (int conflicts : {0, 3}) {
    for (const core::Error& outcome : {core::Error(), other}) {
      runs = 0;
      waits.clear();
      err = withConflictRetry(
          core::Context(), [&] { return ++runs <= conflicts ? ketradb::ErrConflict : outcome; },
          recordWait);
      EXPECT_EQ(err, outcome);
      EXPECT_EQ(runs, conflicts + 1);
      EXPECT_EQ(waits.size(), static_cast<size_t>(conflicts));
    }
  }
}

TEST(ConflictRetry, AContextEndingDuringTheWaitEndsTheRetry) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  int runs = 0;
  core::Error err = withConflictRetry(ctx, [&] {
    // The second run cancels and still reports a conflict, so it is left to the retry to notice
    // the ended context before a third run.
    if (++runs == 2) cancel();
    return ketradb::ErrConflict;
  });  // the real wait: returns at once once the context ended
  EXPECT_TRUE(err.Is(core::Canceled)) << err.Message();
  EXPECT_EQ(runs, 2);
}

// 2026-03-04T05:06:07Z and then one second per reading.
class KetraStoreTest : public ::testing::Test {
 protected:
  // Reports a failed open through EXPECT and returns null, because gtest's fatal ASSERT macros
  // only work in functions that return void.
  std::unique_ptr<KetraStore> Open() {
    // The clock calls back into the fixture, so the store must be gone before the fixture is.
    auto s = NewKetraStore(dir_.path(), {.clock = [this] { return Reading(readings_++); }});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  static core::Time Reading(int n) { return core::Time::FromUnix(1772593567 + n, 0); }

  // Runs `fn` on the engine in the store's directory (the store must be closed).
  void WithEngine(const std::function<void(ketradb::DB&)>& fn) {
    auto db = ketradb::DB::Open(ketradb::DefaultOptions(dir_.path()).WithLogger(nullptr));
    // A failed ASSERT leaves only WithEngine: `fn` is then not run, but the calling test goes on.
    // Likewise an ASSERT inside `fn` leaves only `fn`, and the engine is still closed below.
    ASSERT_TRUE(db) << db.error().Message();
    fn(**db);
    ASSERT_FALSE((*db)->Close());
  }
  // Reads one key as the engine holds it, bypassing the store. A missing key gives nullopt and is
  // no failure; any other engine error fails the test and also gives nullopt.
  static std::optional<std::string> Raw(ketradb::DB& db, const std::string& key) {
    std::optional<std::string> out;
    core::Error err = db.View([&](ketradb::Txn& txn) -> core::Error {
      auto item = txn.Get(key);
      if (!item) return item.error().Is(ketradb::ErrKeyNotFound) ? core::Error() : item.error();
      auto v = item->ValueCopy();
      if (!v) return v.error();
      out = *v;
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  testkit::TempDir dir_{"ketra-store"};
  // Counts on across reopens within one test, so a store opened later gets later times; gtest
  // builds a new fixture for each test, which starts it at 0 again.
  int readings_ = 0;
  core::Context ctx_;
};

TEST_F(KetraStoreTest, OpenNeedsADirectoryThatNoOtherStoreHolds) {
  auto none = NewKetraStore("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "ketra_store: dir is required");

  // Stays open to the end of the test: its hold on the directory is what makes the second open
  // fail.
  auto first = Open();
  ASSERT_NE(first, nullptr);
  auto second = NewKetraStore(dir_.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Message().starts_with("ketra_store: open " + dir_.path() + ": "))
      << second.error().Message();
  // The prefix check above would pass with nothing after the colon; this one asks that the cause
  // follows it.
  EXPECT_GT(second.error().Message().size(), ("ketra_store: open " + dir_.path() + ": ").size());

  // A file where the directory should be.
  testkit::Spit(dir_.path() + "/file", "x");
  auto on_file = NewKetraStore(dir_.path() + "/file");
  ASSERT_FALSE(on_file);
  EXPECT_TRUE(on_file.error().Message().starts_with("ketra_store: open " + dir_.path() + "/file: "))
      << on_file.error().Message();
}

// The engine holds exactly the record's JSON form and the index keys of its current status and
// network; the keys of earlier ones are gone.
TEST_F(KetraStoreTest, TheEngineHoldsTheRecordAndOnlyItsCurrentIndexKeys) {
  {
    auto store = Open();
    Swap s;
    s.ID = "swap_a";
    s.SourceNetwork = "ETHEREUM_SEPOLIA";
    // A core::Error is true when it holds a failure, so ASSERT_FALSE here means that the Create
    // succeeded.
    ASSERT_FALSE(store->Create(ctx_, &s));
    Swap plain;
    plain.ID = "swap_b";  // no source network: no source index key
    ASSERT_FALSE(store->Create(ctx_, &plain));
    // Changes both indexed fields at once, so the patch has to replace the status key and the
    // source key together with the record.
    ASSERT_TRUE(store->Patch(ctx_, "swap_a", [](Swap& w) {
      w.Status = SwapStatus::kCompleted;
      w.SourceNetwork = "BASE_MAINNET";
    }));
    // The engine must be released before WithEngine opens the same directory.
    ASSERT_FALSE(store->Close());
  }
  WithEngine([&](ketradb::DB& db) {
    auto a = Raw(db, "swap:swap_a");
    ASSERT_TRUE(a);
    Swap stored;
    ASSERT_FALSE(json::Unmarshal(*a, &stored));
    // Decoding and encoding again must give the same bytes, so the stored text holds nothing that
    // Swap does not carry.
    EXPECT_EQ(*a, json::Marshal(stored).value());
    EXPECT_EQ(stored.Status, SwapStatus::kCompleted);
    // The two Creates take readings 0 and 1, which leaves reading 2 for the Patch.
    EXPECT_TRUE(stored.UpdatedAt.Equal(Reading(2)));

    // The absent rows are the keys swap_a had before the patch and the one sourceKey would build
    // for swap_b from an empty network. swap_b never had its status set, yet it is indexed as
    // user_deposit_pending.
    const struct {
      std::string key;
      bool present;
    } kKeys[] = {
        {"idx:status:completed:swap_a", true},
        {"idx:status:user_deposit_pending:swap_a", false},
        {"idx:src:BASE_MAINNET:swap_a", true},
        {"idx:src:ETHEREUM_SEPOLIA:swap_a", false},
        {"swap:swap_b", true},
        {"idx:status:user_deposit_pending:swap_b", true},
        {"idx:src::swap_b", false},
    };
    for (const auto& k : kKeys) {
      auto v = Raw(db, k.key);
      EXPECT_EQ(v.has_value(), k.present) << k.key;
      if (v && k.key.starts_with("idx:")) {
        EXPECT_EQ(*v, "") << k.key;
      }
    }
  });
}

// A stored record that does not decode fails the operations that read it, with the id, and
// changes nothing; an index key whose record is missing is passed over by List.
TEST_F(KetraStoreTest, UnreadableRecordsFailTheirReadersAndMissingOnesAreSkipped) {
  {
    auto store = Open();
    Swap good;
    good.ID = "good";
    good.Status = SwapStatus::kCompleted;
    ASSERT_FALSE(store->Create(ctx_, &good));
    ASSERT_FALSE(store->Close());
  }
  WithEngine([](ketradb::DB& db) {
    ASSERT_FALSE(db.Update([](ketradb::Txn& txn) -> core::Error {
      // The object lacks its closing brace, so decoding it fails whatever its fields hold.
      if (core::Error err = txn.Set("swap:bad", "{\"id\":\"bad\",\"status\":7")) return err;
      // Leads a List by the refunded status to the damaged record; without this key that walk
      // would never reach it.
      if (core::Error err = txn.Set("idx:status:refunded:bad", "")) return err;
      return txn.Set("idx:status:completed:ghost", "");  // no record
    }));
  });
  auto store = Open();
  auto got = store->Get(ctx_, "bad");
  ASSERT_FALSE(got);
  // A damaged record must not pass for a missing one, or a caller could take the swap as
  // nonexistent.
  EXPECT_FALSE(got.error().Is(ErrSwapNotFound));

  bool called = false;
  auto patched = store->Patch(ctx_, "bad", [&](Swap&) { called = true; });
  ASSERT_FALSE(patched);
  EXPECT_TRUE(patched.error().Message().starts_with("ketra_store: unmarshal current: "))
      << patched.error().Message();
  // Decoding comes before the change, so the callback never sees a half-read swap.
  EXPECT_FALSE(called);

  // The message comes from the List that walks the index; the pending List fails with a text of
  // its own and would not match.
  auto listed = store->List(ctx_, {.Status = SwapStatus::kRefunded});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Message().starts_with("ketra_store: unmarshal bad: "))
      << listed.error().Message();
  // The walk meets two index keys here: `ghost`, whose record lookup ends in ErrKeyNotFound and is
  // skipped, and `good`. The damaged record is indexed under another status and does not disturb
  // this list.
  auto completed = store->List(ctx_, {.Status = SwapStatus::kCompleted});
  ASSERT_TRUE(completed) << completed.error().Message();
  ASSERT_EQ(completed->size(), 1u);
  EXPECT_EQ((*completed)[0].ID, "good");
}

// After Close every operation fails with the engine's closed error and writes nothing; what
// was stored is there at the next open.
TEST_F(KetraStoreTest, OperationsAfterCloseFailAndLeaveTheDataIntact) {
  auto store = Open();
  Swap s;
  s.ID = "kept";
  ASSERT_FALSE(store->Create(ctx_, &s));
  ASSERT_FALSE(store->Close());
  EXPECT_FALSE(store->Close());  // once is enough

  Swap late;
  late.ID = "late";
  EXPECT_TRUE(store->Create(ctx_, &late).Is(ketradb::ErrDBClosed));
  auto got = store->Get(ctx_, "kept");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ketradb::ErrDBClosed));
  // Would store 5 if it got through; the Amount of 0 read after the reopen shows that it did not.
  auto patched = store->Patch(ctx_, "kept", [](Swap& w) { w.Amount = 5; });
  ASSERT_FALSE(patched);
  EXPECT_TRUE(patched.error().Is(ketradb::ErrDBClosed));
  auto listed = store->List(ctx_, {});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(ketradb::ErrDBClosed));
  // Figures returns no error, so a closed engine shows itself by having no levels.
  EXPECT_TRUE(store->Figures().Levels.empty());
  store.reset();

  auto again = Open();
  auto kept = again->Get(ctx_, "kept");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->Amount, 0);
  // The refused Create must not have left a record behind that only appears at the next open.
  EXPECT_FALSE(again->Get(ctx_, "late"));
}

TEST_F(KetraStoreTest, FiguresShowTheLevelsAndTheStallLimit) {
  // The memtable is cut to 65,536 bytes, while the 200 signatures of 500 characters written below
  // come to 100,000 bytes before anything else in the records is counted.
  auto small = NewKetraStore(dir_.path(), {.tune_engine = [](ketradb::Options& o) {
                               o.MemTableSize = 1 << 16;
                               o.NumLevelZeroTablesStall = 12;
                               o.ValueThreshold = 1 << 10;
                             }});
  ASSERT_TRUE(small) << small.error().Message();
  EngineFigures empty = (*small)->Figures();
  ASSERT_EQ(empty.Levels.size(), 7u);
  EXPECT_EQ(empty.Level0Tables, 0);
  // Shows that the figure follows the tuned option; the later open, made without tuning, reports
  // 15.
  EXPECT_EQ(empty.Level0StallTables, 12);
  for (int i = 0; i < 200; ++i) {
    Swap s;
    s.Signature = std::string(500, 's');
    ASSERT_FALSE((*small)->Create(ctx_, &s));
  }
  // Closed and then destroyed, so that Open below can take the directory. `small` is a Result
  // around the pointer, and its arrow reaches the unique_ptr's own reset.
  ASSERT_FALSE((*small)->Close());
  small->reset();

  auto store = Open();
  EngineFigures f = store->Figures();
  ASSERT_EQ(f.Levels.size(), 7u);
  EXPECT_GT(f.Level0Tables, 0);
  // The level 0 count is reported twice, alone and in the list of levels, and the two must agree.
  EXPECT_EQ(f.Levels[0].Tables, f.Level0Tables);
  EXPECT_GT(f.Levels[0].Bytes, 0);
  EXPECT_EQ(f.Level0StallTables, 15);
  EXPECT_GT(f.ValueLogBytes, 0);  // the file header at least
  EXPECT_EQ(f.WriteStalls, 0u);
  // Compares the whole text for hand-set figures, which pins the field names, their order and the
  // nesting of the levels.
  EXPECT_EQ(json::Marshal(EngineFigures{.Levels = {{.Level = 0, .Tables = 2, .Bytes = 10}},
                                        .Level0Tables = 2,
                                        .Level0StallTables = 15,
                                        .WriteStalls = 1,
                                        .WriteStallMs = 20,
                                        .ValueLogBytes = 30,
                                        .CompactionsDone = 4}),
            "{\"levels\":[{\"level\":0,\"tables\":2,\"bytes\":10}],\"level0_tables\":2,"
            "\"level0_stall_tables\":15,\"write_stalls\":1,\"write_stall_ms\":20,"
            "\"value_log_bytes\":30,\"compactions_done\":4}");
}

TEST(KetraStoreKeys, ExtractIDIsTheRestAfterThePrefix) {
  EXPECT_EQ(extractID("swap:swap_0a", "swap:"), "swap_0a");
  EXPECT_EQ(extractID("idx:status:completed:swap_1", statusPrefix(SwapStatus::kCompleted)),
            "swap_1");
  // The prefix of network `A` also matches keys of a network named `A:B`. List then looks up the
  // record `B:id`, passes over it when there is none, and otherwise still compares the record's
  // own network.
  EXPECT_EQ(extractID("idx:src:A:B:id", sourcePrefix("A")), "B:id");  // then no record "B:id"
  // The key ends where the prefix does, so no id is left; List skips such a key.
  EXPECT_EQ(extractID("idx:src:A:", sourcePrefix("A")), "");
  // A key shorter than the prefix does not match it and gives the same empty result.
  EXPECT_EQ(extractID("swap", "swap:"), "");
  EXPECT_EQ(statusKey(SwapStatus::kBridgeTransferPendingSigning, "x"),
            "idx:status:bridge_transfer_pending_signing:x");
  EXPECT_EQ(sourceKey("BASE_MAINNET", "x"), "idx:src:BASE_MAINNET:x");
  EXPECT_EQ(recordKey("x"), "swap:x");
}

}  // namespace
}  // namespace bridge
