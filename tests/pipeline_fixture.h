#pragma once
// The fixture of the whole-pipeline tests: the service binary against two local EVM nodes (the
// source chain as ETHEREUM_SEPOLIA, the destination as BASE_SEPOLIA) and a fake signing service
// holding real secp256k1 keys, with the answer views and log helpers the tests share.
//
// The two nodes are started once per test binary (SetUpTestSuite) and shared by its tests; each
// test starts its own service. Waits are on the service's own log lines, never on time.
//
// Thread safety: a fixture is used by its test's thread; the nodes' helpers may be called from
// any thread.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/json/json.h"
#include "internal/txassembler/transaction.h"
#include "testing/fake_mpc.h"
#include "testing/ganache.h"
#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/secp256k1_keys.h"
#include "testing/secp256k1_signer.h"

namespace pipelinetest {

// The fields of a swap answer the tests read.
struct SwapView {
  std::string ID, Status, DepositAddress, ReleaseAddress, DestTxHash, DestRawTx, LastError,
      RefundTxHash, SourceNetwork, DestinationNetwork, DestinationAddress, Sender;
  double ReceiveAmount = 0;
};
struct SwapAnswer {
  SwapView Data;
};
struct SwapListAnswer {
  std::vector<SwapView> Data;
};
// A mined transaction as the node reports it (eth_getTransactionByHash).
struct MinedTxView {
  std::string From, To, Value, Input, Nonce;
};
struct MinedTxAnswer {
  MinedTxView Result;
};

}  // namespace pipelinetest

template <>
struct json::Fields<pipelinetest::SwapView> {
  using V = pipelinetest::SwapView;
  static constexpr auto kList = std::make_tuple(
      json::Field("id", &V::ID), json::Field("status", &V::Status),
      json::Field("deposit_address", &V::DepositAddress),
      json::Field("release_address", &V::ReleaseAddress),
      json::Field("dest_tx_hash", &V::DestTxHash), json::Field("dest_raw_tx", &V::DestRawTx),
      json::Field("last_error", &V::LastError), json::Field("refund_tx_hash", &V::RefundTxHash),
      json::Field("source_network", &V::SourceNetwork),
      json::Field("destination_network", &V::DestinationNetwork),
      json::Field("destination_address", &V::DestinationAddress), json::Field("sender", &V::Sender),
      json::Field("receive_amount", &V::ReceiveAmount));
};
template <>
struct json::Fields<pipelinetest::SwapAnswer> {
  static constexpr auto kList =
      std::make_tuple(json::Field("data", &pipelinetest::SwapAnswer::Data));
};
template <>
struct json::Fields<pipelinetest::SwapListAnswer> {
  static constexpr auto kList =
      std::make_tuple(json::Field("data", &pipelinetest::SwapListAnswer::Data));
};
template <>
struct json::Fields<pipelinetest::MinedTxView> {
  using V = pipelinetest::MinedTxView;
  static constexpr auto kList = std::make_tuple(
      json::Field("from", &V::From), json::Field("to", &V::To), json::Field("value", &V::Value),
      json::Field("input", &V::Input), json::Field("nonce", &V::Nonce));
};
template <>
struct json::Fields<pipelinetest::MinedTxAnswer> {
  static constexpr auto kList =
      std::make_tuple(json::Field("result", &pipelinetest::MinedTxAnswer::Result));
};

namespace pipelinetest {

using testkit::ChildProcess;
using testkit::Ganache;

inline constexpr std::string_view kCompleted =
    R"("message":"broadcast confirmed → swap completed")";
inline constexpr double kAmount = 0.05;
inline const std::string kAmountWeiHex = "0xb1a2bc2ec50000";  // 0.05 coin
inline const std::string kOneCoinHex = "0xde0b6b3a7640000";

std::string HexOf(const txassembler::BigInt& v);
txassembler::BigInt FromHex(const std::string& hex);  // "0x…" is read as hex
// A fresh operator credential per test, never written anywhere.
std::string RandomToken();
// Whether a log line has the message `message` and is about swap `id`.
bool LineIs(std::string_view line, std::string_view message, const std::string& id);
// Whether a line of `log` has the message `message` and is about swap `id`.
bool HasLogLine(const std::string& log, std::string_view message, const std::string& id);
// How many lines of `log` have the message `message` and are about swap `id`.
size_t CountLogLines(const std::string& log, std::string_view message, const std::string& id);
// Fresh accounts: every test pays to and refunds to addresses no one has used.
std::string FreshAddress();
// The hash of a raw transaction ("0x…" hex): Keccak-256 of its bytes.
std::string RawTxHash(const std::string& raw);

class Pipeline : public ::testing::Test {
 protected:
  // A node that cannot start fails every test (in SetUp: a failure here would only skip them).
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // Every service stops cleanly with its four drivers running.
  void TearDown() override;

  // Starts the service on the suite's nodes (or on source_url_/dest_url_ when set) with short
  // driver intervals and `extra` flags, and waits for its listening line.
  void StartBridge(std::vector<std::string> extra = {});

  // A new swap paying `kAmount` of the source coin out to `to`, refundable to `sender`.
  SwapView CreateSwap(const std::string& to, const std::string& sender,
                      const std::string& source_asset = "ETH",
                      const std::string& destination_asset = "ETH",
                      const std::string& source_network = "ETHEREUM_SEPOLIA",
                      const std::string& destination_network = "BASE_SEPOLIA");
  testkit::HttpAnswer PostSwap(const std::string& to, const std::string& sender,
                               const std::string& source_asset,
                               const std::string& destination_asset,
                               const std::string& source_network = "ETHEREUM_SEPOLIA",
                               const std::string& destination_network = "BASE_SEPOLIA");
  // The mined transaction `hash` on `node`: its JSON object.
  static MinedTxView MinedTx(const Ganache& node, const std::string& hash);
  SwapView GetSwap(const std::string& id);
  testkit::HttpAnswer Admin(const std::string& path, const std::string& body = "{}");
  static SwapView Decode(const std::string& body);
  static std::string DepositAddressOf(const SwapView& s);
  // The payout's value in wei, by the service's own decimal rule.
  static txassembler::BigInt Wei(double amount);
  void WaitForLog(std::string_view needle);
  // A native transfer of `amount` on the destination node signed with `key`, with the sender's
  // next nonce from the node unless `nonce` is given; "" (and a test failure) when it cannot be
  // built.
  std::string SignedTransfer(const testkit::PrivateKey& key, const std::string& to, double amount,
                             std::optional<uint64_t> nonce = std::nullopt);
  // Waits for a line with the message `message` about swap `id` (`limit` is the safety net).
  void WaitForSwapLog(std::string_view message, const std::string& id,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

  static inline std::unique_ptr<Ganache> source_;
  static inline std::unique_ptr<Ganache> dest_;
  static inline std::string setup_error_;
  std::shared_ptr<testkit::Secp256k1KeyBackend> keys_ =
      std::make_shared<testkit::Secp256k1KeyBackend>();
  testkit::FakeMPC mpc_{keys_};
  const std::string admin_token_ = RandomToken();
  int port_ = 0;
  std::string source_url_;  // where the service reaches the source node; empty: the node itself
  std::string dest_url_;    // the same for the destination node
  std::unique_ptr<ChildProcess> bridge_;
};

}  // namespace pipelinetest
