// Two service processes sharing one PostgreSQL database, two local EVM nodes (the source chain as
// ETHEREUM_SEPOLIA, the destination as BASE_SEPOLIA) and one fake signing service: swaps created
// through either replica are each paid exactly once, the payouts of the one release address have
// distinct nonces, and one release wallet exists per network; with one replica killed half-way,
// the other finishes every swap once the dead one's claims and leases have run out.
//
// Waits are for the database's answers and the services' own log lines, bounded by deadlines;
// the claim timeouts and the lease are short here, so that the survivor takes over quickly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/strings.h"
#include "internal/json/json.h"
#include "internal/txassembler/assembler.h"
#include "service/store/pg_conn.h"
#include "service/store/pg_url.h"
#include "service/swap/swap.h"
#include "testing/fake_mpc.h"
#include "testing/ganache.h"
#include "testing/http_client.h"
#include "testing/loopback_server.h"
#include "testing/pg_server.h"
#include "testing/process.h"
#include "testing/secp256k1_keys.h"
#include "testing/secp256k1_signer.h"

namespace {

// A mined transaction as the node reports it (eth_getTransactionByHash).
struct MinedTxView {
  std::string From, To, Nonce;
};
struct MinedTxAnswer {
  MinedTxView Result;
};

}  // namespace

template <>
struct json::Fields<MinedTxView> {
  static constexpr auto kList =
      std::make_tuple(json::Field("from", &MinedTxView::From), json::Field("to", &MinedTxView::To),
                      json::Field("nonce", &MinedTxView::Nonce));
};
template <>
struct json::Fields<MinedTxAnswer> {
  static constexpr auto kList = std::make_tuple(json::Field("result", &MinedTxAnswer::Result));
};

namespace {

using testkit::ChildProcess;
using testkit::Ganache;

constexpr int kSwaps = 100;
const std::string kAmountWeiHex = "0xb1a2bc2ec50000";         // 0.05 coin, the swap's amount
const std::string kReleaseFundsHex = "0x3635c9adc5dea00000";  // 1000 coins
constexpr std::string_view kCompleted = R"("message":"broadcast confirmed → swap completed")";
// How long the whole run may take before the test gives up (a safety net, not a wait).
constexpr auto kRunLimit = std::chrono::seconds(150);

std::string FreshAddress() { return testkit::AddressOf(testkit::RandomPrivateKey()); }

class Replicas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = Ganache::Start({.chain_id = 11155111}, &setup_error_);
    if (source_ != nullptr) dest_ = Ganache::Start({.chain_id = 84532}, &setup_error_);
  }
  static void TearDownTestSuite() {
    source_.reset();
    dest_.reset();
  }

  void SetUp() override {
    ASSERT_NE(source_, nullptr) << setup_error_;
    ASSERT_NE(dest_, nullptr) << setup_error_;
    testkit::PgServer& server = testkit::PgServer::Shared();
    if (server.absent()) GTEST_SKIP() << server.error();
    ASSERT_TRUE(server.ok()) << server.error();
    std::string why;
    db_url_ = server.NewDatabase(&why);
    ASSERT_FALSE(db_url_.empty()) << why;
  }

  void TearDown() override {
    for (auto& r : replicas_) {
      if (r.process == nullptr || r.killed) continue;
      r.process->Signal(SIGTERM);
      EXPECT_EQ(r.process->Wait(), 0) << r.process->Stderr();
    }
  }

  struct Replica {
    int port = 0;
    std::unique_ptr<ChildProcess> process;
    bool killed = false;
  };

  // Starts replica `name` on the shared database.
  void StartReplica(const std::string& name) {
    Replica r;
    r.port = testkit::FreeLoopbackPort();
    std::vector<std::string> args{
        "--addr=127.0.0.1:" + std::to_string(r.port),
        "--config=" + std::string(CONFIG_FILE),
        "--mpc-url=" + mpc_.URL(),
        "--source-rpc-overrides=ETHEREUM_SEPOLIA=" + source_->url() +
            ",BASE_SEPOLIA=" + dest_->url(),
        "--replica-id=" + name,
        "--deposit-watcher-interval=200ms",
        "--signing-interval=100ms",
        "--broadcast-interval=100ms",
        "--refund-interval=200ms",
        "--driver-concurrency=8",
        "--signing-claim-timeout=3s",
        "--refund-claim-timeout=3s",
        "--broadcast-lease=3s",
    };
    r.process = std::make_unique<ChildProcess>(
        BRIDGE_BINARY, args, std::map<std::string, std::string>{{"BRIDGE_DATABASE_URL", db_url_}});
    ASSERT_TRUE(r.process->WaitForStderr("\"message\":\"mivo listening\"}\n"))
        << r.process->Stderr();
    replicas_.push_back(std::move(r));
  }

  // A new swap through replica `i`, paying 0.05 of the source coin out to `to`.
  bridge::Swap CreateSwap(size_t i, const std::string& to) {
    const std::string body = R"({"amount":0.05,"source_network":"ETHEREUM_SEPOLIA",)"
                             R"("source_asset":"ETH","destination_network":"BASE_SEPOLIA",)"
                             R"("destination_asset":"ETH","destination_address":")" +
                             to + R"(","sender":")" + FreshAddress() +
                             R"(","use_deposit_address":true})";
    auto a = testkit::HttpRequest(replicas_[i].port, "POST", "/v1/bridge/swaps",
                                  {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(a.status, 200) << a.body;
    // The answer's "data" is the public form of the record: its id is all this test needs, the
    // rest is read from the database.
    const size_t at = a.body.find(R"("id":")");
    EXPECT_NE(at, std::string::npos) << a.body;
    bridge::Swap s;
    if (at == std::string::npos) return s;
    const size_t from = at + 6;
    s.ID = a.body.substr(from, a.body.find('"', from) - from);
    return s;
  }

  std::unique_ptr<bridge::PgConn> Connect() {
    auto parsed = bridge::ParseDatabaseURL(db_url_);
    EXPECT_TRUE(parsed) << parsed.error().Message();
    if (!parsed) return nullptr;
    conn_url_ = *parsed;
    auto c = bridge::PgConn::Connect(core::Context(), conn_url_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Every swap record in the database, by id.
  std::map<std::string, bridge::Swap> Records(bridge::PgConn& conn) {
    std::map<std::string, bridge::Swap> out;
    auto rows = conn.Exec(core::Context(), "SELECT id, record::text FROM swaps");
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    for (int i = 0; i < rows->rows(); ++i) {
      bridge::Swap s;
      core::Error err = json::Unmarshal(rows->text(i, 1), &s);
      EXPECT_FALSE(err) << err.Message();
      out[std::string(rows->text(i, 0))] = std::move(s);
    }
    return out;
  }

  int CompletedCount(bridge::PgConn& conn) {
    auto r = conn.Exec(core::Context(), "SELECT count(*) FROM swaps WHERE status = 'completed'");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::stoi(std::string(r->text(0, 0))) : -1;
  }

  // Waits until at least `want` swaps are completed, or the run's deadline passes (false). Between
  // two looks at the database it waits for the next completion line of a live replica.
  bool WaitForCompleted(bridge::PgConn& conn, int want,
                        std::chrono::steady_clock::time_point deadline) {
    std::map<size_t, size_t> seen;  // replica -> completion lines seen so far
    while (std::chrono::steady_clock::now() < deadline) {
      if (CompletedCount(conn) >= want) return true;
      for (size_t i = 0; i < replicas_.size(); ++i) {
        if (replicas_[i].killed) continue;
        size_t lines = 0;
        const size_t before = seen[i];
        (void)replicas_[i].process->WaitForStderrLine(
            [&](std::string_view line) {
              if (line.find(kCompleted) != std::string_view::npos) ++lines;
              return lines > before;
            },
            std::chrono::milliseconds(250));
        seen[i] = lines;
      }
    }
    return CompletedCount(conn) >= want;
  }

  // Every replica's log, for a failure's message.
  std::string Logs() const {
    std::string out;
    for (size_t i = 0; i < replicas_.size(); ++i) {
      out += "--- replica " + std::to_string(i) + " ---\n" + replicas_[i].process->Stderr();
    }
    return out;
  }

  // The mined transaction `hash` on the destination node.
  static MinedTxView MinedTx(const std::string& hash) {
    MinedTxAnswer answer;
    const std::string body = dest_->Call("eth_getTransactionByHash", "[\"" + hash + "\"]");
    core::Error err = json::Unmarshal(body, &answer);
    EXPECT_FALSE(err) << err.Message() << ": " << body;
    answer.Result.From = core::ToLower(answer.Result.From);
    answer.Result.To = core::ToLower(answer.Result.To);
    return answer.Result;
  }

  // Creates `n` swaps, alternating between the replicas (the first two of a run at once, so that
  // both want the destination's release wallet at the same moment), funds the release address
  // and the new deposits; adds the destination address of each new swap id to `to_of`.
  void CreateAndFund(int n, std::map<std::string, std::string>& to_of) {
    std::set<std::string> created;
    if (to_of.empty() && n >= 2) {
      const std::string to0 = FreshAddress(), to1 = FreshAddress();
      auto first = std::async(std::launch::async, [&] { return CreateSwap(0, to0); });
      auto second = std::async(std::launch::async, [&] { return CreateSwap(1, to1); });
      const std::string id0 = first.get().ID, id1 = second.get().ID;
      to_of[id0] = core::ToLower(to0);
      to_of[id1] = core::ToLower(to1);
      created = {id0, id1};
    }
    while (static_cast<int>(created.size()) < n) {
      const std::string to = FreshAddress();
      const std::string id = CreateSwap(created.size() % 2, to).ID;
      to_of[id] = core::ToLower(to);
      created.insert(id);
    }
    auto conn = Connect();
    if (conn == nullptr) return;
    auto records = Records(*conn);
    EXPECT_EQ(records.size(), to_of.size());
    std::set<std::string> release;
    for (const auto& [id, s] : records) release.insert(core::ToLower(s.ReleaseAddress));
    EXPECT_EQ(release.size(), 1u) << "every swap pays out from the one release address";
    EXPECT_TRUE(dest_->SetBalance(*release.begin(), kReleaseFundsHex));
    for (const std::string& id : created) {
      const bridge::Swap& s = records[id];
      const std::string deposit = s.DepositAddress.substr(s.DepositAddress.find("###") + 3);
      EXPECT_TRUE(source_->SetBalance(deposit, kAmountWeiHex));
    }
  }

  // Every swap completed and paid exactly once, with distinct nonces from the one release
  // address; one release wallet per network in the database.
  void ExpectEachPaidOnce(const std::map<std::string, std::string>& to_of) {
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    auto records = Records(*conn);
    ASSERT_EQ(records.size(), static_cast<size_t>(kSwaps));
    std::set<std::string> nonces;
    std::set<std::string> release;
    for (const auto& [id, s] : records) {
      SCOPED_TRACE(id);
      EXPECT_EQ(s.Status, bridge::SwapStatus::kCompleted);
      EXPECT_EQ(s.LastError, "");
      ASSERT_FALSE(s.DestTxHash.empty());
      EXPECT_EQ(dest_->ReceiptStatus(s.DestTxHash), "0x1");
      const MinedTxView tx = MinedTx(s.DestTxHash);
      EXPECT_EQ(tx.From, core::ToLower(s.ReleaseAddress));
      EXPECT_EQ(tx.To, to_of.at(id));
      nonces.insert(tx.Nonce);
      release.insert(tx.From);
      // Paid once: the destination (an address no one else used) holds exactly one payout.
      const txassembler::BigInt paid = *txassembler::floatToWei(s.ReceiveAmount, 18);
      const std::optional<std::string> balance = dest_->Balance(to_of.at(id));
      ASSERT_TRUE(balance.has_value());
      EXPECT_EQ(txassembler::BigInt(*balance), paid);
    }
    EXPECT_EQ(nonces.size(), static_cast<size_t>(kSwaps)) << "payout nonces are distinct";
    ASSERT_EQ(release.size(), 1u);
    // Nothing else left the release address: as many transactions as payouts.
    EXPECT_EQ(dest_->TransactionCount(*release.begin()),
              "0x" + core::ToLower(txassembler::BigInt(kSwaps).str(0, std::ios_base::hex)));

    auto wallets = conn->Exec(core::Context(),
                              "SELECT network, count(*) FROM release_wallets GROUP BY network");
    ASSERT_TRUE(wallets) << wallets.error().Message();
    ASSERT_EQ(wallets->rows(), 1);
    EXPECT_EQ(wallets->text(0, 0), "BASE_SEPOLIA");
    EXPECT_EQ(wallets->text(0, 1), "1");
  }

  static inline std::unique_ptr<Ganache> source_;
  static inline std::unique_ptr<Ganache> dest_;
  static inline std::string setup_error_;
  std::shared_ptr<testkit::Secp256k1KeyBackend> keys_ =
      std::make_shared<testkit::Secp256k1KeyBackend>();
  testkit::FakeMPC mpc_{keys_};
  std::string db_url_;
  bridge::DatabaseURL conn_url_;
  std::vector<Replica> replicas_;
};

TEST_F(Replicas, TwoReplicasPayEachSwapOnce) {
  StartReplica("replica-a");
  StartReplica("replica-b");
  std::map<std::string, std::string> to_of;
  CreateAndFund(kSwaps, to_of);
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(WaitForCompleted(*conn, kSwaps, std::chrono::steady_clock::now() + kRunLimit))
      << CompletedCount(*conn) << " of " << kSwaps << " completed\n"
      << Logs();
  ExpectEachPaidOnce(to_of);
  // Both replicas did part of the work.
  for (const Replica& r : replicas_) {
    EXPECT_NE(r.process->Stderr().find(kCompleted), std::string::npos);
  }
}

// Half-way through, the signing service stops answering, and the second half of the swaps is
// funded: the replicas' signing drivers then hold claims whose signatures do not come back. One
// replica is killed and the signing service answers again. The survivor finishes
// its own swaps, and the dead one's once their claims have run out (3 s here): each is signed
// again by the survivor and paid once.
TEST_F(Replicas, SurvivorFinishesTheSwapsOfAKilledReplica) {
  StartReplica("replica-a");
  StartReplica("replica-b");
  std::map<std::string, std::string> to_of;
  CreateAndFund(kSwaps / 2, to_of);
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  ASSERT_TRUE(WaitForCompleted(*conn, kSwaps / 4, deadline)) << Logs();

  mpc_.SetSign({.hang = true});
  CreateAndFund(kSwaps / 2, to_of);
  ASSERT_EQ(to_of.size(), static_cast<size_t>(kSwaps));
  // The replica to be killed holds signing claims whose signatures have not come back (a claim is
  // stored before its signing request is sent: the database is looked at again after each
  // request).
  int claims_of_dead = 0;
  for (;;) {
    auto held = conn->Exec(core::Context(),
                           "SELECT count(*) FROM swaps WHERE status = "
                           "'bridge_transfer_pending_signing' AND record->>'claimed_by' = "
                           "'replica-a'");
    ASSERT_TRUE(held) << held.error().Message();
    claims_of_dead = std::stoi(std::string(held->text(0, 0)));
    if (claims_of_dead > 0) break;
    ASSERT_TRUE(mpc_.WaitForRequests(mpc_.Requests().size() + 1)) << Logs();
  }
  replicas_[0].process->Signal(SIGKILL);
  EXPECT_EQ(replicas_[0].process->Wait(), 128 + SIGKILL);
  replicas_[0].killed = true;
  mpc_.ReleaseHangs();
  const int at_kill = CompletedCount(*conn);

  ASSERT_TRUE(WaitForCompleted(*conn, kSwaps, deadline))
      << CompletedCount(*conn) << " of " << kSwaps << " completed (" << at_kill << " at the kill)\n"
      << Logs();
  ExpectEachPaidOnce(to_of);
  // The survivor took over each signing claim of the dead replica.
  const std::string log = replicas_[1].process->Stderr();
  size_t taken_over = 0;
  for (size_t at = 0; (at = log.find(R"("message":"abandoned signing claim → signing again")",
                                     at)) != std::string::npos;
       ++at) {
    ++taken_over;
  }
  EXPECT_GE(taken_over, static_cast<size_t>(claims_of_dead));
}

}  // namespace
