// The service binary on a data directory, killed with SIGKILL at random moments while 64 clients
// create swaps and move some of them on (the operator's inject route). After every restart each
// swap whose creation was answered 200 is there, at least as far along as last answered, and the
// status and source-network lists agree with the records; at the end the engine's own keys are
// walked: every index key names a record in that state, and every record has its index keys.
//
// BRIDGE_DURABILITY_KILLS sets the number of kills (default 4; the full run uses 20);
// BRIDGE_DURABILITY_SEED the seed of the kill moments (printed).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/json.h"
#include "ketradb/db.h"
#include "service/swap/swap.h"
#include "testing/http_client.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using testkit::ChildProcess;

constexpr int kClients = 64;
constexpr const char* kToken = "durability-operator-token-0123456789";
const char* const kNetworks[] = {"ETHEREUM_SEPOLIA", "BASE_SEPOLIA"};

struct ListedSwap {
  std::string ID;
  std::string Status;
  std::string SourceNetwork;
};
struct ListAnswer {
  std::vector<ListedSwap> Data;
};
struct OneAnswer {
  ListedSwap Data;
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

}  // namespace

template <>
struct json::Fields<ListedSwap> {
  static constexpr std::string_view kName = "ListedSwap";
  static constexpr auto kList = std::make_tuple(
      json::Field("id", &ListedSwap::ID), json::Field("status", &ListedSwap::Status),
      json::Field("source_network", &ListedSwap::SourceNetwork));
};
template <>
struct json::Fields<ListAnswer> {
  static constexpr std::string_view kName = "ListAnswer";
  static constexpr auto kList = std::make_tuple(json::Field("data", &ListAnswer::Data));
};
template <>
struct json::Fields<OneAnswer> {
  static constexpr std::string_view kName = "OneAnswer";
  static constexpr auto kList = std::make_tuple(json::Field("data", &OneAnswer::Data));
};

namespace {

class Durability : public ::testing::Test {
 protected:
  void Start() {
    port_ = testkit::FreeLoopbackPort();
    proc_ = std::make_unique<ChildProcess>(
        BRIDGE_BINARY,
        std::vector<std::string>{
            "--addr=127.0.0.1:" + std::to_string(port_), "--data-dir=" + dir_.path() + "/data",
            std::string("--admin-token=") + kToken, "--list-max=0", "--disable-deposit-check",
            "--disable-deposit-watcher", "--disable-signing-driver", "--disable-broadcast-driver",
            "--disable-refund-driver"});
    ASSERT_TRUE(proc_->WaitForStderr("\"message\":\"mivo listening\"}\n")) << proc_->Stderr();
  }

  // id -> status of every swap the service lists for `query`.
  std::map<std::string, ListedSwap> List(const std::string& query) {
    auto a = testkit::HttpRequest(port_, "GET", "/v1/bridge/swaps" + query);
    EXPECT_EQ(a.status, 200) << query << a.body;
    ListAnswer list;
    EXPECT_FALSE(json::Unmarshal(a.body, &list)) << a.body.substr(0, 200);
    std::map<std::string, ListedSwap> out;
    for (ListedSwap& s : list.Data) {
      EXPECT_TRUE(out.emplace(s.ID, s).second) << "listed twice: " << s.ID << " " << query;
    }
    return out;
  }

  // One client: creates swaps and moves every third one to broadcasting, recording what was
  // answered, until `stop_`.
  void Client(int n) {
    for (int i = 0; !stop_.load(); ++i) {
      const std::string network = kNetworks[(n + i) % 2];
      auto created = testkit::HttpRequest(
          port_, "POST", "/v1/bridge/swaps", {{"Content-Type", "application/json"}},
          R"({"amount":1,"source_network":")" + network +
              R"(","source_asset":"ETH","destination_network":"BASE_SEPOLIA",)"
              R"("destination_asset":"ETH",)"
              R"("destination_address":"0x00000000000000000000000000000000000000d1"})");
      if (created.status != 200) continue;  // refused, or killed before the answer
      OneAnswer one;
      if (json::Unmarshal(created.body, &one) || one.Data.ID.empty()) {
        ADD_FAILURE() << "unreadable answer: " << created.body;
        continue;
      }
      record(one.Data.ID, "user_deposit_pending", network);
      if (i % 3 != 0) continue;
      auto moved =
          testkit::HttpRequest(port_, "POST", "/admin/swaps/" + one.Data.ID + "/inject-raw-tx",
                               {{"Content-Type", "application/json"},
                                {"Authorization", std::string("Bearer ") + kToken}},
                               R"({"dest_raw_tx":"0x01"})");
      if (moved.status == 200) {
        record(one.Data.ID, "bridge_transfer_pending_broadcasting", network);
      }
    }
  }

  void record(const std::string& id, const std::string& status, const std::string& network) {
    std::lock_guard lock(mu_);
    answered_[id] = {id, status, network};
    answered_cv_.notify_all();
  }

  // Everything answered is listed, at least as far along, and the filtered lists agree.
  void CheckAgainstAnswers() {
    std::map<std::string, ListedSwap> all = List("");
    std::lock_guard lock(mu_);
    for (const auto& [id, want] : answered_) {
      auto it = all.find(id);
      ASSERT_NE(it, all.end()) << "answered swap lost: " << id;
      EXPECT_EQ(it->second.SourceNetwork, want.SourceNetwork) << id;
      if (want.Status == "bridge_transfer_pending_broadcasting") {
        EXPECT_EQ(it->second.Status, want.Status) << id;
      }
    }
    std::map<std::string, int> by_status;
    for (const auto& [id, s] : all) ++by_status[s.Status];
    size_t listed = 0;
    for (const char* status : {"user_deposit_pending", "bridge_transfer_pending_broadcasting"}) {
      auto some = List(std::string("?status=") + status);
      EXPECT_EQ(some.size(), static_cast<size_t>(by_status[status])) << status;
      for (const auto& [id, s] : some) {
        ASSERT_TRUE(all.count(id)) << id;
        EXPECT_EQ(all[id].Status, status) << id;
      }
      listed += some.size();
    }
    EXPECT_EQ(listed, all.size()) << "a swap in another status";
    size_t by_network = 0;
    for (const char* network : kNetworks) {
      auto some = List(std::string("?source_network=") + network);
      for (const auto& [id, s] : some) EXPECT_EQ(all[id].SourceNetwork, network) << id;
      by_network += some.size();
    }
    EXPECT_EQ(by_network, all.size());
  }

  testkit::TempDir dir_{"bridge-durability"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable answered_cv_;
  std::map<std::string, ListedSwap> answered_;  // guarded by mu_
};

TEST_F(Durability, AnsweredSwapsAndTheirIndexesSurviveKills) {
  const int kills = EnvInt("BRIDGE_DURABILITY_KILLS", 4);
  const unsigned seed = static_cast<unsigned>(EnvInt("BRIDGE_DURABILITY_SEED", 15));
  std::printf("kills=%d seed=%u\n", kills, seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Start();
    CheckAgainstAnswers();
    size_t before = 0;
    {
      std::lock_guard lock(mu_);
      before = answered_.size();
    }
    stop_ = false;
    std::vector<std::jthread> clients;
    for (int n = 0; n < kClients; ++n) clients.emplace_back([this, n] { Client(n); });
    {
      // Some writes answered first, then a kill at a random moment after them.
      std::unique_lock lock(mu_);
      ASSERT_TRUE(answered_cv_.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return answered_.size() > before; }));
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(rng)));
    proc_->Signal(SIGKILL);
    stop_ = true;
    clients.clear();  // joins
    EXPECT_EQ(proc_->Wait(), 128 + SIGKILL);
  }
  Start();
  CheckAgainstAnswers();
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->Wait(), 0);

  // The engine's own keys, walked with the service stopped.
  auto db = ketradb::DB::Open(ketradb::DefaultOptions(dir_.path() + "/data").WithLogger(nullptr));
  ASSERT_TRUE(db) << db.error().Message();
  std::map<std::string, bridge::Swap> records;
  std::set<std::string> status_keys, source_keys;
  ASSERT_FALSE((*db)->View([&](ketradb::Txn& txn) -> core::Error {
    auto it = txn.NewIterator();
    for (it->Rewind(); it->Valid(); it->Next()) {
      const std::string key(it->Item().Key());
      if (key.starts_with("swap:")) {
        auto v = it->Item().ValueCopy();
        if (!v) return v.error();
        bridge::Swap s;
        if (core::Error err = json::Unmarshal(*v, &s)) return err;
        EXPECT_EQ("swap:" + s.ID, key);
        records[s.ID] = s;
      } else if (key.starts_with("idx:status:")) {
        status_keys.insert(key);
      } else if (key.starts_with("idx:src:")) {
        source_keys.insert(key);
      } else {
        ADD_FAILURE() << "unexpected key " << key;
      }
    }
    core::Error err = it->Err();
    it->Close();
    return err;
  }));
  std::set<std::string> want_status, want_source;
  for (const auto& [id, s] : records) {
    want_status.insert("idx:status:" + std::string(bridge::StatusText(s.Status)) + ":" + id);
    if (!s.SourceNetwork.empty()) want_source.insert("idx:src:" + s.SourceNetwork + ":" + id);
  }
  EXPECT_EQ(status_keys, want_status);
  EXPECT_EQ(source_keys, want_source);
  std::lock_guard lock(mu_);
  EXPECT_GE(records.size(), answered_.size());
  std::printf("answered %zu swaps, %zu stored\n", answered_.size(), records.size());
  ASSERT_FALSE((*db)->Close());
}

}  // namespace
