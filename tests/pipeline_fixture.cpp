/*
 * Runs the service binary as a child process between two local nodes and a fake signer, drives it
 * over HTTP and watches it through its stderr log and the nodes' answers. StartBridge has to come
 * first: it sets the port that the swap and admin requests use and the process that the log waits
 * read. The nodes are static and outlive a test, while the service, its port and its admin token
 * belong to one test. The free helpers turn numbers, hashes and log lines into forms that tests
 * can compare as plain strings.
 */
#include "tests/pipeline_fixture.h"

#include <signal.h>

#include <array>
#include <sstream>

#include "core/hex.h"
#include "core/random.h"
#include "core/strings.h"
#include "internal/txassembler/assembler.h"
#include "internal/txassembler/encoding.h"
#include "internal/txassembler/keccak.h"
#include "internal/txassembler/networks.h"
#include "internal/txassembler/rpc_provider.h"
#include "internal/txassembler/signature.h"
#include "testing/loopback_server.h"

namespace pipelinetest {

// Gives the form the tests compare with node answers as text: "0x" and no leading zeros, so 255
// becomes "0xff" and zero "0x0".
std::string HexOf(const txassembler::BigInt& v) {
  std::ostringstream out;
  out << std::hex << v;
  return "0x" + out.str();
}

txassembler::BigInt FromHex(const std::string& hex) { return txassembler::BigInt(hex); }

// 16 random bytes become 32 hex digits, which fit into an HTTP header as they are.
std::string RandomToken() {
  std::array<uint8_t, 16> b{};
  if (core::Error err = core::RandomBytes(b)) core::Fatal(err.Message());
  return core::HexEncode(std::span<const uint8_t>(b));
}

// Both patterns include the closing quote, so the whole value has to match: id "ab" does not match
// a line about "abc". The search is on raw text, so `message` must be spelled as it stands in the
// JSON line.
bool LineIs(std::string_view line, std::string_view message, const std::string& id) {
  const std::string m = R"("message":")" + std::string(message) + "\"";
  const std::string s = R"("swap_id":")" + id + "\"";
  return line.find(m) != std::string_view::npos && line.find(s) != std::string_view::npos;
}

bool HasLogLine(const std::string& log, std::string_view message, const std::string& id) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (LineIs(line, message, id)) return true;
  }
  return false;
}

size_t CountLogLines(const std::string& log, std::string_view message, const std::string& id) {
  std::istringstream lines(log);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += LineIs(line, message, id) ? 1 : 0;
  return n;
}

std::string FreshAddress() { return testkit::AddressOf(testkit::RandomPrivateKey()); }

// The "0x" prefix is optional; input that is not hex gives "" instead of a hash.
std::string RawTxHash(const std::string& raw) {
  auto bytes = core::HexDecode(std::string_view(raw).substr(raw.starts_with("0x") ? 2 : 0));
  if (!bytes) return "";
  return "0x" + core::HexEncode(std::span<const uint8_t>(txassembler::Keccak256(*bytes)));
}

void Pipeline::SetUpTestSuite() {
  source_ = Ganache::Start({.chain_id = 11155111}, &setup_error_);
  // Tried only once the first node is up, so the error text of a failed first start is not
  // overwritten. SetUp checks the nodes in the same order for that reason.
  if (source_ != nullptr) dest_ = Ganache::Start({.chain_id = 84532}, &setup_error_);
}

void Pipeline::TearDownTestSuite() {
  source_.reset();
  dest_.reset();
}

void Pipeline::SetUp() {
  ASSERT_NE(source_, nullptr) << setup_error_;
  ASSERT_NE(dest_, nullptr) << setup_error_;
}

void Pipeline::TearDown() {
  // Null when the test started no service or has already reset it. A test that kills the service
  // must reset it itself: SIGKILL would make Wait return 128 + 9 = 137, not 0.
  if (bridge_ == nullptr) return;
  bridge_->Signal(SIGTERM);
  EXPECT_EQ(bridge_->Wait(), 0) << bridge_->Stderr();
}

// May be called again for a restart, each time on a newly picked port. The new process is started
// before the assignment destroys the old ChildProcess, so a test that reuses a data directory must
// first wait for the old service to end and reset `bridge_`.
void Pipeline::StartBridge(std::vector<std::string> extra) {
  port_ = testkit::FreeLoopbackPort();
  std::vector<std::string> args{
      "--addr=127.0.0.1:" + std::to_string(port_),
      "--config=" + std::string(CONFIG_FILE),
      "--mpc-url=" + mpc_.URL(),
      "--source-rpc-overrides=ETHEREUM_SEPOLIA=" +
          (source_url_.empty() ? source_->url() : source_url_) +
          ",BASE_SEPOLIA=" + (dest_url_.empty() ? dest_->url() : dest_url_),
      "--deposit-watcher-interval=50ms",
      "--signing-interval=50ms",
      "--broadcast-interval=50ms",
      "--refund-interval=50ms",
      "--refund-after=500ms",
  };
  args.insert(args.end(), extra.begin(), extra.end());
  // The token travels in the environment, so it does not appear among the command-line arguments;
  // Admin sends the same value as its bearer token.
  bridge_ = std::make_unique<ChildProcess>(
      BRIDGE_BINARY, args,
      std::map<std::string, std::string>{{"BRIDGE_ADMIN_TOKEN", admin_token_}});
  // The needle runs to the closing brace and newline, so it matches only once the whole line has
  // been written. Requests sent before that could find no listener.
  ASSERT_TRUE(bridge_->WaitForStderr("\"message\":\"mivo listening\"}\n")) << bridge_->Stderr();
}

SwapView Pipeline::CreateSwap(const std::string& to, const std::string& sender,
                              const std::string& source_asset, const std::string& destination_asset,
                              const std::string& source_network,
                              const std::string& destination_network) {
  auto a =
      PostSwap(to, sender, source_asset, destination_asset, source_network, destination_network);
  // Not fatal, because the function returns a value: after a refusal the body is still decoded,
  // and callers can check for an empty ID.
  EXPECT_EQ(a.status, 200) << a.body;
  return Decode(a.body);
}

// Returns the raw answer without checking the status, so a test can also examine a refusal.
testkit::HttpAnswer Pipeline::PostSwap(const std::string& to, const std::string& sender,
                                       const std::string& source_asset,
                                       const std::string& destination_asset,
                                       const std::string& source_network,
                                       const std::string& destination_network) {
  // The amount is a literal that has to stay equal to kAmount and kAmountWeiHex. The strings are
  // inserted without JSON escaping, so they must hold no quotes or backslashes.
  const std::string body = R"({"amount":0.05,"source_network":")" + source_network +
                           R"(","source_asset":")" + source_asset + R"(","destination_network":")" +
                           destination_network + R"(","destination_asset":")" + destination_asset +
                           R"(","destination_address":")" + to + R"(","sender":")" + sender +
                           R"(","use_deposit_address":true})";
  return testkit::HttpRequest(port_, "POST", "/v1/bridge/swaps",
                              {{"Content-Type", "application/json"}}, body);
}

MinedTxView Pipeline::MinedTx(const Ganache& node, const std::string& hash) {
  MinedTxAnswer answer;
  const std::string body = node.Call("eth_getTransactionByHash", "[\"" + hash + "\"]");
  core::Error err = json::Unmarshal(body, &answer);
  EXPECT_FALSE(err) << err.Message() << ": " << body;
  // Hex addresses may come in mixed case, so both are lowered here and callers lower the address
  // they expect. Value and Nonce stay the hex strings the node sent.
  answer.Result.From = core::ToLower(answer.Result.From);
  answer.Result.To = core::ToLower(answer.Result.To);
  return answer.Result;
}

SwapView Pipeline::GetSwap(const std::string& id) {
  auto a = testkit::HttpRequest(port_, "GET", "/v1/bridge/swaps/" + id);
  EXPECT_EQ(a.status, 200) << a.body;
  return Decode(a.body);
}

testkit::HttpAnswer Pipeline::Admin(const std::string& path, const std::string& body) {
  return testkit::HttpRequest(
      port_, "POST", path,
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + admin_token_}}, body);
}

SwapView Pipeline::Decode(const std::string& body) {
  SwapAnswer a;
  core::Error err = json::Unmarshal(body, &a);
  EXPECT_FALSE(err) << err.Message() << ": " << body;
  return a.Data;
}

// The address is what follows the first "###": "a###0x12" gives "0x12".
std::string Pipeline::DepositAddressOf(const SwapView& s) {
  return s.DepositAddress.substr(s.DepositAddress.find("###") + 3);
}

// Counts with 18 decimals, so 0.05 becomes 50000000000000000, the number that kAmountWeiHex holds
// in hex.
txassembler::BigInt Pipeline::Wei(double amount) { return *txassembler::floatToWei(amount, 18); }

void Pipeline::WaitForLog(std::string_view needle) {
  ASSERT_TRUE(bridge_->WaitForStderr(std::string(needle))) << bridge_->Stderr();
}

// Builds the transaction without the service and only returns it; sending is left to the caller.
// It asks the node directly even when `dest_url_` points the service elsewhere.
std::string Pipeline::SignedTransfer(const testkit::PrivateKey& key, const std::string& to,
                                     double amount, std::optional<uint64_t> nonce) {
  txassembler::RPCProvider provider;
  provider.Overrides = {{"BASE_SEPOLIA", dest_->url()}};
  txassembler::Assembler assembler{.Provider = &provider,
                                   .Networks = txassembler::DefaultNetworks()};
  auto tx = assembler.PreSign(core::Context(), {.DestinationNetwork = "BASE_SEPOLIA",
                                                .DestinationAddress = to,
                                                .Amount = amount,
                                                .SenderAddress = testkit::AddressOf(key)});
  EXPECT_TRUE(tx.has_value()) << tx.error().Message();
  if (!tx) return "";
  // The signature covers the nonce, so the hash must be computed again after the change. With the
  // old hash, the signature would not match the transaction and a different sender would be
  // recovered from it.
  if (nonce) {
    tx->Nonce = *nonce;
    tx->SigHash = txassembler::SigningHash(*tx);
  }
  auto rsv = txassembler::ParseRSV(testkit::SignHex(key, tx->SigHash));
  EXPECT_TRUE(rsv.has_value());
  if (!rsv) return "";
  auto raw = txassembler::Finalize(&*tx, rsv->R, rsv->S, rsv->RecoveryID);
  EXPECT_TRUE(raw.has_value());
  return raw.value_or("");
}

void Pipeline::WaitForSwapLog(std::string_view message, const std::string& id,
                              std::chrono::milliseconds limit) {
  // Tests one line at a time, so the message and the id must stand in the same line; the same
  // message about another swap does not end the wait.
  auto about = [&](std::string_view line) { return LineIs(line, message, id); };
  ASSERT_TRUE(bridge_->WaitForStderrLine(about, limit)) << bridge_->Stderr();
}

}  // namespace pipelinetest
