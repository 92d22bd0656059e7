// The release wallet store over the fake signing service and a real temporary directory: the
// exact file, reloading, minting once under concurrency, and every way loading or persisting
// can fail.
#include "internal/mchain/release_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/mchain/test_fixture.h"

namespace mchain {
namespace {

namespace fs = std::filesystem;
using testing::kFixedMillis;

// Gives each test its own temporary directory and one client shared by the stores it opens.
// Reopening path_ stands in for a restart: an unchanged KeygenCount then shows that the wallet
// came from the file.
class ReleaseStoreTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters with the generated name, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/mchain-release-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/release-wallets.json";
    client_ = std::make_shared<Client>(MakeClient());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  core::Result<std::unique_ptr<FileReleaseStore>> Open(const std::string& path) {
    return NewFileReleaseStore(client_, path);
  }
  std::unique_ptr<FileReleaseStore> MustOpen(const std::string& path) {
    core::Result<std::unique_ptr<FileReleaseStore>> s = Open(path);
    // EXPECT rather than ASSERT, because a fatal ASSERT cannot be used in a function that returns
    // a value. A failed open gives null, so callers assert on the pointer first.
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an
  // empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a store opens the file. Earlier content is truncated.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<Client> client_;
};

// ORVO_TESTNET is minted first and gets millisecond 1767225600123, BITCOIN_MAINNET second and gets
// 1767225600124. The file still lists BITCOIN_MAINNET first, since it is sorted by network name
// and not by minting order.
TEST_F(ReleaseStoreTest, WritesTheExactFileAndReloadsIt) {
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  core::Result<Wallet> orvo = store->GetOrCreate({}, "ORVO_TESTNET");
  ASSERT_TRUE(orvo) << orvo.error().Message();
  core::Result<Wallet> btc = store->GetOrCreate({}, "BITCOIN_MAINNET");
  ASSERT_TRUE(btc) << btc.error().Message();
  // Minted within the fixed clock's millisecond too: its id takes the next millisecond.
  EXPECT_EQ(*btc, (Wallet{"bridge-bitcoin_mainnet-1767225600124", "bc1qfake2", "btc"}));

  const std::string want = R"({
  "version": 1,
  "wallets": {
    "BITCOIN_MAINNET": {
      "name": "bridge-bitcoin_mainnet-1767225600124",
      "address": "bc1qfake2",
      "address_type": "btc"
    },
    "ORVO_TESTNET": {
      "name": "bridge-orvo_testnet-1767225600123",
      "address": "0x0000000000000000000000000000000000000001",
      "address_type": "eth"
    }
  }
})";
  EXPECT_EQ(Read(path_), want);  // keys sorted, two-space indent, no trailing newline
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits besides the nine permission bits, so this
  // demands exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  // Cached calls and a reloaded store answer without minting.
  EXPECT_EQ(store->GetOrCreate({}, "ORVO_TESTNET").value_or(Wallet{}), *orvo);
  auto reloaded = MustOpen(path_);
  ASSERT_TRUE(reloaded);
  // value_or turns a failed call into an empty Wallet, so a failure shows up as a mismatch instead
  // of a read of a missing value.
  EXPECT_EQ(reloaded->GetOrCreate({}, "ORVO_TESTNET").value_or(Wallet{}), *orvo);
  EXPECT_EQ(reloaded->GetOrCreate({}, "BITCOIN_MAINNET").value_or(Wallet{}), *btc);
  EXPECT_EQ(fake_.KeygenCount(), 2u);
  // The release wallet is minted with the client's own org.
  EXPECT_NE(fake_.Requests()[0].body.find(R"("org_id":"bridge")"), std::string::npos);
}

// One caller is held inside its keygen request while seven more ask for the same network. After
// the release all eight must hold the same wallet from a single keygen.
TEST_F(ReleaseStoreTest, ConcurrentFirstCallsMintOnce) {
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  fake_.SetKeygen({.hang = true});
  constexpr int kCallers = 8;
  // Sized before any thread starts, so each thread writes its own element without a lock or a
  // reallocation. The placeholder failure makes a caller that never stored a result fail the
  // checks below.
  std::vector<core::Result<Wallet>> got(kCallers, core::Fail(core::New("not run")));
  std::latch started(kCallers - 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { got[0] = store->GetOrCreate({}, "BASE_MAINNET"); });
  ASSERT_TRUE(fake_.WaitForRequests(1));  // the first mint is in flight
  for (int i = 1; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Counting down before the call proves only that the thread is running, not that it already
      // waits in GetOrCreate. The checks hold either way: a late caller finds the finished wallet
      // and must not mint either.
      started.count_down();
      got[i] = store->GetOrCreate({}, "BASE_MAINNET");
    });
  }
  started.wait();
  fake_.ReleaseHangs();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fake_.KeygenCount(), 1u);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(got[i]) << got[i].error().Message();
    EXPECT_EQ(*got[i], *got[0]);
  }
}

TEST_F(ReleaseStoreTest, KeygenFailureIsWrappedAndNothingIsCached) {
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  fake_.SetKeygen({.status = 401, .body = "no"});
  core::Result<Wallet> w = store->GetOrCreate({}, "BASE_MAINNET");
  ASSERT_FALSE(w);
  EXPECT_EQ(
      w.error().Message(),
      "mchain: keygen release wallet for BASE_MAINNET: mchain: keygen HTTP 401: HTTP 401: no");
  // The typed cause has to survive the added message prefix, because callers read the status from
  // it and not from the text.
  ASSERT_NE(w.error().As<MPCError>(), nullptr);
  EXPECT_EQ(w.error().As<MPCError>()->HTTPStatus, 401);  // still mappable by the HTTP layer
  EXPECT_FALSE(fs::exists(path_));

  // This network is refused without a keygen request: the count of 2 checked below comes from the
  // 401 and the successful retry alone.
  core::Result<Wallet> dot = store->GetOrCreate({}, "POLKADOT_MAINNET");
  ASSERT_FALSE(dot);
  EXPECT_TRUE(dot.error().Is(ErrSubstrateNotImplemented));

  fake_.SetKeygen({});
  ASSERT_TRUE(store->GetOrCreate({}, "BASE_MAINNET"));
  EXPECT_EQ(fake_.KeygenCount(), 2u);  // the failed mint was not cached

  core::Result<Wallet> none = store->GetOrCreate({}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "mchain: release wallet network is required");
}

TEST_F(ReleaseStoreTest, PersistFailureKeepsTheOldFileAndForgetsTheWallet) {
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->GetOrCreate({}, "BASE_MAINNET"));
  const std::string before = Read(path_);

  // Something that is not a file sits at the temporary name: the write cannot happen.
  fs::create_directory(path_ + ".tmp");
  // The directory needs an entry inside it, because remove can delete an empty directory and the
  // write would then go ahead.
  fs::create_directory(path_ + ".tmp/inside");
  core::Result<Wallet> w = store->GetOrCreate({}, "ORVO_TESTNET");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Message().starts_with("mchain: persist release wallets to " + path_ +
                                              ": remove " + path_ + ".tmp: "))
      << w.error().Message();
  EXPECT_EQ(Read(path_), before);

  // Not cached: the next call mints again and, with the obstacle gone, persists.
  fs::remove_all(path_ + ".tmp");
  core::Result<Wallet> again = store->GetOrCreate({}, "ORVO_TESTNET");
  ASSERT_TRUE(again) << again.error().Message();
  // The three mints are BASE_MAINNET, the ORVO_TESTNET wallet that could not be persisted, and its
  // replacement.
  EXPECT_EQ(fake_.KeygenCount(), 3u);
  auto reloaded = MustOpen(path_);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->GetOrCreate({}, "ORVO_TESTNET").value_or(Wallet{}), *again);
  EXPECT_EQ(fake_.KeygenCount(), 3u);
}

TEST_F(ReleaseStoreTest, PersistFailureWhenTheDirectoryIsGone) {
  const std::string sub = dir_ + "/sub";
  fs::create_directory(sub);
  auto store = MustOpen(sub + "/wallets.json");  // missing file: empty store
  ASSERT_TRUE(store);
  fs::remove(sub);
  // With a plain file as the parent, removing the temporary name fails with a "not a directory"
  // error. A merely absent leftover is normal and must not stop a write, as the first persist in
  // other tests shows.
  Write(sub, "a file where the directory was");
  core::Result<Wallet> w = store->GetOrCreate({}, "BASE_MAINNET");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Message().starts_with("mchain: persist release wallets to " + sub +
                                              "/wallets.json: remove " + sub +
                                              "/wallets.json.tmp: "))
      << w.error().Message();
  EXPECT_FALSE(store->GetOrCreate({}, "BASE_MAINNET"));  // tries (and fails) again
  // Each call minted before it failed to persist, so the count is 2 although no wallet was kept.
  EXPECT_EQ(fake_.KeygenCount(), 2u);
}

TEST_F(ReleaseStoreTest, LoadingAcceptsEmptyFormsAndSkipsNullWallets) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {{"empty file", ""},
                        {"empty object", "{}"},
                        {"null", "null"},
                        {"null wallet", R"({"version":1,"wallets":{"BASE_MAINNET":null}})"},
                        {"other version", R"({"version":7,"wallets":{}})"}};
  for (const Case& tc : cases) {
    // Replaces the file of the previous round, into which GetOrCreate has persisted a BASE_MAINNET
    // wallet. The keygen count also carries over between rounds, hence the comparison with before.
    Write(path_, tc.bytes);
    auto store = MustOpen(path_);
    ASSERT_TRUE(store) << tc.name;
    const size_t before = fake_.KeygenCount();
    ASSERT_TRUE(store->GetOrCreate({}, "BASE_MAINNET")) << tc.name;
    EXPECT_EQ(fake_.KeygenCount(), before + 1) << tc.name;  // it was empty
  }
  // Keys of "wallets" are used as written; unknown keys are ignored.
  Write(path_, R"({"Wallets":{"X":{"NAME":"n","address":"a","address_type":"eth","k":1}}})");
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  // "Wallets" and "NAME" still reach their fields although the case differs, while the network key
  // "X" is matched as it stands. The expected values are the file's own, so nothing was minted.
  EXPECT_EQ(store->GetOrCreate({}, "X").value_or(Wallet{}), (Wallet{"n", "a", "eth"}));
}

TEST_F(ReleaseStoreTest, LoadingRefusesBadFiles) {
  const std::string prefix = "mchain: load release wallets from " + path_ + ": ";
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // what the error's text starts with
  };
  const Case cases[] = {
      {"invalid json", "{\"version\":1,", prefix + "decode: unexpected end of JSON input"},
      {"garbage", "\x01 not json", prefix + "decode: invalid character"},
      {"wrong type", R"({"wallets":[]})", prefix + "decode: json: cannot unmarshal array"},
      {"empty address", R"({"wallets":{"BASE_MAINNET":{"name":"n","address":""}}})",
       prefix + "wallet for \"BASE_MAINNET\" has an empty name or address"},
      {"empty wallet", R"({"wallets":{"BASE_MAINNET":{}}})",
       prefix + "wallet for \"BASE_MAINNET\" has an empty name or address"},
  };
  for (const Case& tc : cases) {
    Write(path_, tc.bytes);
    core::Result<std::unique_ptr<FileReleaseStore>> s = Open(path_);
    ASSERT_FALSE(s) << tc.name;
    EXPECT_TRUE(s.error().Message().starts_with(tc.text)) << tc.name << ": " << s.error().Message();
  }
  // A directory at the path, and a path below a file.
  fs::remove(path_);
  fs::create_directory(path_);
  core::Result<std::unique_ptr<FileReleaseStore>> s = Open(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), prefix + "read " + path_ + ": not a regular file");
  fs::remove(path_);
  Write(path_, "{}");
  // Here a parent of the path is a regular file, so opening fails for another reason than a
  // missing file. Only the latter may count as an empty store; this must be an error.
  s = Open(path_ + "/below");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("mchain: load release wallets from " + path_ +
                                              "/below: open "))
      << s.error().Message();
  EXPECT_EQ(fake_.KeygenCount(), 0u);
}

TEST_F(ReleaseStoreTest, TornTemporaryFileDoesNotAffectLoading) {
  {
    // The inner scope destroys this store before the file is opened again, as a restart would.
    auto store = MustOpen(path_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->GetOrCreate({}, "BASE_MAINNET"));
  }
  const std::string good = Read(path_);
  Write(path_ + ".tmp", "{\"version\":1,\"wallets\":{\"BASE_MAI");  // a crash mid-write
  ::chmod((path_ + ".tmp").c_str(), 0644);
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->GetOrCreate({}, "BASE_MAINNET"));
  // Still the one mint from the first store: the second answered from the wallet file and ignored
  // the torn one.
  EXPECT_EQ(fake_.KeygenCount(), 1u);
  // The next write replaces the leftover, with the right mode.
  ASSERT_TRUE(store->GetOrCreate({}, "ORVO_TESTNET"));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The leftover was set to 0644, so 0600 here shows that its permissions did not carry over into
  // the renamed or rewritten file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(Read(path_), good);
}

TEST_F(ReleaseStoreTest, InMemoryStoreNeverTouchesTheDisk) {
  // The working directory belongs to the whole process, so it is saved here and put back before
  // TearDown deletes dir_ and other tests run.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);  // a relative write would land here
  auto store = MustOpen("");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->GetOrCreate({}, "BASE_MAINNET"));
  ASSERT_TRUE(store->GetOrCreate({}, "BASE_MAINNET"));
  EXPECT_EQ(fake_.KeygenCount(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_));
  fs::current_path(cwd);
  // A fresh in-memory store (a restart) mints again.
  auto restarted = MustOpen("");
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(restarted->GetOrCreate({}, "BASE_MAINNET"));
  EXPECT_EQ(fake_.KeygenCount(), 2u);
}

// A plain TEST, since the null client is refused before a service or directory would matter.
TEST(ReleaseStore, RequiresAClient) {
  core::Result<std::unique_ptr<FileReleaseStore>> s = NewFileReleaseStore(nullptr, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mchain: release store requires a non-nil Client");
}

}  // namespace
}  // namespace mchain
