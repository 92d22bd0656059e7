// The service binary on a data directory, killed with SIGKILL at random moments while 64 clients
// create swaps, read them and move some of them on (the operator's inject route), and while the
// four drivers move them too: deposits are confirmed, payouts signed by a fake signing service
// (real secp256k1 keys) and sent to a fake chain that mines every transaction it is given. After
// every kill the engine's own keys are walked (every index key names a record in that state, every
// record has its index keys, and every swap whose creation was answered 200 is there, at least as
// far along as last answered); after every restart the service lists them again. At the end the
// service runs without its drivers, and its status and source-network lists agree with the
// records.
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

#include "core/hex.h"
#include "internal/json/json.h"
#include "internal/txassembler/keccak.h"
#include "ketradb/db.h"
#include "service/swap/swap.h"
#include "testing/fake_chain_server.h"
#include "testing/fake_mpc.h"
#include "testing/http_client.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/secp256k1_keys.h"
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

// How far along a status is. A claim counts as the status it was taken from: a claim left by a
// killed process is given back (signing) or resumed (refunding) after the restart.
int Rank(std::string_view status) {
  if (status == "user_deposit_pending") return 0;
  if (status == "bridge_transfer_pending" || status == "bridge_transfer_pending_signing") return 1;
  if (status == "bridge_transfer_pending_broadcasting" || status == "refunding") return 2;
  if (status == "completed" || status == "refunded") return 3;
  ADD_FAILURE() << "unknown status " << status;
  return -1;
}

// The first string parameter of a JSON-RPC request body ("" when there is none).
std::string FirstParam(std::string_view body) {
  size_t at = body.find("\"params\"");
  if (at == std::string_view::npos) return "";
  at = body.find('[', at);
  if (at == std::string_view::npos || at + 1 >= body.size() || body[at + 1] != '"') return "";
  const size_t end = body.find('"', at + 2);
  return end == std::string_view::npos ? "" : std::string(body.substr(at + 2, end - at - 2));
}

// A chain endpoint for both networks ("/sepolia" and "/base") that holds every deposit address
// funded, counts no transactions of any sender, and mines every transaction it is sent at once
// (its receipt is there from then on, status 1). Its memory of the sent transactions outlives the
// service's restarts, like a chain's.
class FakeChain {
 public:
  FakeChain()
      : server_([this](const chaintest::Request& r) {
          const std::string& b = r.body;
          auto method = [&](std::string_view m) {
            return b.find("\"method\":\"" + std::string(m) + "\"") != std::string::npos;
          };
          std::string id = "1";
          if (size_t at = b.find("\"id\":"); at != std::string::npos) {
            const size_t end = b.find_first_of(",}", at + 5);
            id = b.substr(at + 5, end - at - 5);
          }
          auto result = [&](const std::string& json) {
            return chaintest::JSONReply(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + json +
                                        "}");
          };
          if (method("eth_getBalance")) return result(R"("0x56bc75e2d63100000")");  // 100 coins
          if (method("eth_getTransactionCount")) return result(R"("0x0")");
          if (method("eth_gasPrice")) return result(R"("0x3b9aca00")");
          if (method("eth_blockNumber")) return result(R"("0x10")");
          if (method("eth_chainId")) {
            return result(r.target.find("base") != std::string::npos ? R"("0x14a34")"
                                                                     : R"("0xaa36a7")");
          }
          if (method("eth_sendRawTransaction")) {
            const std::string raw = FirstParam(b);
            auto bytes =
                core::HexDecode(std::string_view(raw).substr(raw.starts_with("0x") ? 2 : 0));
            if (!bytes || bytes->empty()) {
              return chaintest::JSONReply(R"({"jsonrpc":"2.0","id":)" + id +
                                          R"(,"error":{"code":-32000,"message":"bad raw tx"}})");
            }
            const std::string hash =
                "0x" + core::HexEncode(std::span<const uint8_t>(txassembler::Keccak256(*bytes)));
            std::lock_guard lock(mu_);
            mined_.insert(hash);
            return result("\"" + hash + "\"");
          }
          if (method("eth_getTransactionReceipt") || method("eth_getTransactionByHash")) {
            const std::string hash = FirstParam(b);
            bool mined = false;
            {
              std::lock_guard lock(mu_);
              mined = mined_.count(hash) > 0;
            }
            if (!mined) return result("null");
            return result(R"({"hash":")" + hash + R"(","transactionHash":")" + hash +
                          R"(","status":"0x1","blockNumber":"0x10"})");
          }
          return chaintest::JSONReply(R"({"jsonrpc":"2.0","id":)" + id +
                                      R"(,"error":{"code":-32601,"message":"method not found"}})");
        }) {}

  std::string URL(std::string_view network) const {
    return server_.URL("/" + std::string(network));
  }

 private:
  std::mutex mu_;
  std::set<std::string> mined_;        // guarded by mu_
  chaintest::FakeChainServer server_;  // last: its handler uses the members above
};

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
  // Starts the service on the data directory, with its four drivers on the fakes or without any.
  void Start(bool drivers) {
    port_ = testkit::FreeLoopbackPort();
    std::vector<std::string> args{"--addr=127.0.0.1:" + std::to_string(port_),
                                  "--data-dir=" + dir_.path() + "/data",
                                  std::string("--admin-token=") + kToken,
                                  "--list-max=0",
                                  "--mpc-url=" + mpc_.URL(),
                                  "--source-rpc-overrides=ETHEREUM_SEPOLIA=" +
                                      chain_.URL("sepolia") + ",BASE_SEPOLIA=" + chain_.URL("base"),
                                  "--deposit-watcher-interval=50ms",
                                  "--signing-interval=50ms",
                                  "--broadcast-interval=50ms",
                                  "--refund-interval=50ms"};
    if (!drivers) {
      for (const char* off : {"--disable-deposit-watcher", "--disable-signing-driver",
                              "--disable-broadcast-driver", "--disable-refund-driver"}) {
        args.emplace_back(off);
      }
    }
    proc_ = std::make_unique<ChildProcess>(BRIDGE_BINARY, args);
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

  // One client: creates swaps with a deposit address (the drivers move them on), reads every
  // other one back and moves every third one to broadcasting (a payout of its own bytes), recording
  // what was answered, until `stop_`.
  void Client(int n) {
    for (int i = 0; !stop_.load(); ++i) {
      const std::string network = kNetworks[(n + i) % 2];
      auto created = testkit::HttpRequest(
          port_, "POST", "/v1/bridge/swaps", {{"Content-Type", "application/json"}},
          R"({"amount":1,"source_network":")" + network +
              R"(","source_asset":"ETH","destination_network":"BASE_SEPOLIA",)"
              R"("destination_asset":"ETH","use_deposit_address":true,)"
              R"("sender":"0x00000000000000000000000000000000000000d2",)"
              R"("destination_address":"0x00000000000000000000000000000000000000d1"})");
      if (created.status != 200) continue;  // refused, or killed before the answer
      OneAnswer one;
      if (json::Unmarshal(created.body, &one) || one.Data.ID.empty()) {
        ADD_FAILURE() << "unreadable answer: " << created.body;
        continue;
      }
      record(one.Data.ID, one.Data.Status, network);
      if (i % 2 == 0) {
        auto read = testkit::HttpRequest(port_, "GET", "/v1/bridge/swaps/" + one.Data.ID);
        OneAnswer got;
        if (read.status == 200 && !json::Unmarshal(read.body, &got)) {
          record(one.Data.ID, got.Data.Status, network);
        }
      }
      if (i % 3 != 0) continue;
      auto moved = testkit::HttpRequest(
          port_, "POST", "/admin/swaps/" + one.Data.ID + "/inject-raw-tx",
          {{"Content-Type", "application/json"},
           {"Authorization", std::string("Bearer ") + kToken}},
          R"({"dest_raw_tx":"0x)" +
              core::HexEncode(std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(one.Data.ID.data()), one.Data.ID.size())) +
              R"("})");
      OneAnswer got;
      if (moved.status == 200 && !json::Unmarshal(moved.body, &got)) {
        record(one.Data.ID, got.Data.Status, network);
      }
    }
  }

  // Keeps the furthest status answered for `id`.
  void record(const std::string& id, const std::string& status, const std::string& network) {
    std::lock_guard lock(mu_);
    auto [it, added] = answered_.try_emplace(id, ListedSwap{id, status, network});
    if (!added && Rank(status) > Rank(it->second.Status)) it->second.Status = status;
    answered_cv_.notify_all();
  }

  // Every answered swap is among `all`, on its network and at least as far along as answered.
  void CheckAnswered(const std::map<std::string, ListedSwap>& all, std::string_view where) {
    std::lock_guard lock(mu_);
    for (const auto& [id, want] : answered_) {
      auto it = all.find(id);
      ASSERT_NE(it, all.end()) << where << ": answered swap lost: " << id;
      EXPECT_EQ(it->second.SourceNetwork, want.SourceNetwork) << where << ": " << id;
      EXPECT_GE(Rank(it->second.Status), Rank(want.Status))
          << where << ": " << id << " was answered " << want.Status << ", now "
          << it->second.Status;
    }
  }

  // With the service's drivers off: the status and source-network lists agree with the records.
  void CheckLists() {
    std::map<std::string, ListedSwap> all = List("");
    CheckAnswered(all, "service");
    std::map<std::string, int> by_status;
    for (const auto& [id, s] : all) ++by_status[s.Status];
    size_t listed = 0;
    for (const char* status :
         {"user_deposit_pending", "bridge_transfer_pending", "bridge_transfer_pending_signing",
          "bridge_transfer_pending_broadcasting", "completed", "refunding", "refunded"}) {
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

  // The engine's own keys, walked with the service stopped: every index key names a record in
  // that state and every record has its index keys. Returns the records.
  std::map<std::string, bridge::Swap> WalkEngine() {
    std::map<std::string, bridge::Swap> records;
    auto db = ketradb::DB::Open(ketradb::DefaultOptions(dir_.path() + "/data").WithLogger(nullptr));
    if (!db) {
      ADD_FAILURE() << db.error().Message();
      return records;
    }
    std::set<std::string> status_keys, source_keys;
    EXPECT_FALSE((*db)->View([&](ketradb::Txn& txn) -> core::Error {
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
    EXPECT_FALSE((*db)->Close());
    return records;
  }

  // The walked records in the listed shape.
  static std::map<std::string, ListedSwap> Listed(const std::map<std::string, bridge::Swap>& r) {
    std::map<std::string, ListedSwap> out;
    for (const auto& [id, s] : r) {
      out[id] = ListedSwap{id, std::string(bridge::StatusText(s.Status)), s.SourceNetwork};
    }
    return out;
  }

  testkit::TempDir dir_{"bridge-durability"};
  testkit::FakeMPC mpc_{std::make_shared<testkit::Secp256k1KeyBackend>()};
  FakeChain chain_;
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
  std::string logs;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Start(/*drivers=*/true);
    CheckAnswered(List(""), "service after the restart");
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
    logs += proc_->Stderr();
    CheckAnswered(Listed(WalkEngine()), "engine after the kill");
  }
  Start(/*drivers=*/false);
  CheckLists();
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->Wait(), 0);

  const std::map<std::string, bridge::Swap> records = WalkEngine();
  CheckAnswered(Listed(records), "engine at the end");
  std::map<std::string, int> by_status;
  for (const auto& [id, s] : records) ++by_status[std::string(bridge::StatusText(s.Status))];
  std::lock_guard lock(mu_);
  EXPECT_GE(records.size(), answered_.size());
  std::printf("answered %zu swaps, %zu stored:", answered_.size(), records.size());
  for (const auto& [status, n] : by_status) std::printf(" %s=%d", status.c_str(), n);
  std::printf("\n");
  // The drivers moved swaps on between the kills: some were paid out.
  EXPECT_GT(by_status["completed"], 0) << logs.substr(0, 4000);
}

}  // namespace
