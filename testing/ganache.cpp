/*
 * Runs a ganache node as a child process and talks JSON-RPC to it over loopback HTTP. Start finds
 * node and the ganache script, launches the child on a probed port and polls until the node
 * answers with the network id it was given. After that the helpers build a params array and hand
 * it to Call. Apart from SendRawTransaction, they read the answer in one of three ways:
 * ResultString for a string result, a text search for "result":true, or ReceiptField, which parses
 * the JSON to reach a member of a receipt.
 */
#include "testing/ganache.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "internal/json/json.h"
#include "testing/http_client.h"
#include "testing/loopback_server.h"

#ifndef TESTKIT_SOURCE_DIR
#error "TESTKIT_SOURCE_DIR must name the repository's root"
#endif

namespace testkit {
namespace {

// The first executable `name` on PATH, or "".
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // For "/a:/b" the passes take "/a" (0 to 2) and "/b" (3 to 5), then start becomes 6 and the loop
  // ends. Empty entries are skipped, so the current directory is not searched through them.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

// True once the child has ended (it is left to ChildProcess to reap).
bool Exited(pid_t pid) {
  // Zeroed because waitid with WNOHANG also returns 0 while the child still runs; only a filled-in
  // si_pid tells the two apart. WNOWAIT leaves the ended child waitable, so its pid stays reserved
  // until ChildProcess reaps it.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

void SetWhy(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

}  // namespace

std::unique_ptr<Ganache> Ganache::Start(const GanacheOptions& opts, std::string* why) {
  const std::string node = FindOnPath("node");
  if (node.empty()) {
    SetWhy(why, "node is not on PATH (scripts/bootstrap installs it)");
    return nullptr;
  }
  const std::string script = std::string(TESTKIT_SOURCE_DIR) + "/node_modules/.bin/ganache";
  if (access(script.c_str(), R_OK) != 0) {
    SetWhy(why, script + " is missing: run scripts/bootstrap (npm ci) in the repository");
    return nullptr;
  }
  // The port is probed free and then handed to the node, so another process (another test's
  // node among them) may take it in between: a node that ends on "address already in use" is
  // started again on a new port. Each node gets a network id of its own and answers count only
  // when they carry it, so a node of another test on the same port is never taken for this one.
  constexpr int kAttempts = 5;
  std::random_device seed;
  for (int attempt = 1;; ++attempt) {
    // Each attempt owns its own Ganache, so leaving the pass by continue or by a failure return
    // also destroys that attempt's child process.
    std::unique_ptr<Ganache> g(new Ganache());
    g->port_ = FreeLoopbackPort();
    // Gives an id from 1,000,000 to 1,000,999,999, kept as text because net_version returns its
    // result as a string.
    const std::string network_id = std::to_string(1'000'000 + seed() % 1'000'000'000);
    std::vector<std::string> args = {script,
                                     "--server.host",
                                     "127.0.0.1",
                                     "--server.port",
                                     std::to_string(g->port_),
                                     "--chain.chainId",
                                     std::to_string(opts.chain_id),
                                     "--chain.networkId",
                                     network_id,
                                     "--wallet.deterministic",
                                     "-q"};
    if (!opts.default_gas_price.empty()) {
      args.push_back("--miner.defaultGasPrice");
      args.push_back(opts.default_gas_price);
    }
    // The caller's arguments go last, after the port and network id that the wait below depends
    // on; overriding either of those would make the wait fail.
    args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
    g->process_ = std::make_unique<ChildProcess>(node, args);

    // The one wait: the node needs about a second to listen. Connections are refused until then,
    // and each refusal returns at once, so the loop paces itself and is bounded.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool port_taken = false;
    while (std::chrono::steady_clock::now() < give_up) {
      // Checked before each call, so a dead child is reported at once with its stderr instead of
      // after the full 60 s.
      if (Exited(g->process_->pid())) {
        const std::string err = g->process_->Stderr();
        port_taken = err.find("EADDRINUSE") != std::string::npos;
        // With kAttempts at 5, a taken port on attempts 1 to 4 leads to a new port; on attempt 5
        // it falls through and is reported like any other early end.
        if (port_taken && attempt < kAttempts) break;
        SetWhy(why, "ganache ended before answering: " + err);
        return nullptr;
      }
      // A refused connection yields an empty body, hence nullopt, which never equals network_id,
      // so the loop goes on. The 5000 ms limits a single wait for bytes, and the 60 s deadline is
      // looked at only between calls.
      if (ResultString(g->Call("net_version", "[]", 5000)) == network_id) return g;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_taken) continue;
    SetWhy(why, "ganache did not answer net_version within 60 s: " + g->process_->Stderr());
    return nullptr;
  }
}

Ganache::~Ganache() = default;  // ChildProcess kills the node and reaps it

std::string AbiWord(std::string_view hex) {
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  // "0x1F" leaves two digits, so 62 zeros are written and then "1f". With more than 64 digits the
  // unsigned subtraction would wrap, hence the limit in the header.
  std::string word(64 - hex.size(), '0');
  for (char c : hex) word += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return word;
}

std::string Ganache::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string Ganache::Call(const std::string& method, const std::string& params_json,
                          int timeout_ms) const {
  // Method and params are pasted in unescaped, so params_json must already be valid JSON text. The
  // fixed id is enough because each call has a connection of its own and reads one answer from it.
  const std::string body =
      R"({"id":1,"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params_json + "}";
  std::string req =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // A failed connection and a timeout before the headers are complete both end as an empty body,
  // which the helpers read as a refusal.
  return ParseAnswer(SendRaw(port_, req, timeout_ms, /*half_close=*/false)).body;
}

std::optional<std::string> Ganache::ResultString(const std::string& answer) {
  // The key includes the opening quote, so "result":true and "result":null do not match. In
  // {"result":"0x1"} the value starts after that quote and ends at the next one, giving 0x1;
  // escapes are not decoded, which suits hex text and numeric ids.
  static const std::string kKey = R"("result":")";
  const size_t at = answer.find(kKey);
  if (at == std::string::npos || answer.find(R"("error":)") != std::string::npos) {
    return std::nullopt;
  }
  const size_t start = at + kKey.size();
  const size_t end = answer.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return answer.substr(start, end - start);
}

bool Ganache::SetBalance(const std::string& address, const std::string& wei) const {
  const std::string answer =
      Call("evm_setAccountBalance", R"([")" + address + R"(",")" + wei + R"("])");
  // Matches compact JSON, without a space after the colon; an error answer or an empty body has no
  // such text and gives false.
  return answer.find(R"("result":true)") != std::string::npos;
}

std::optional<std::string> Ganache::Balance(const std::string& address) const {
  return ResultString(Call("eth_getBalance", R"([")" + address + R"(","latest"])"));
}

bool Ganache::SetGasPrice(const std::string& wei) const {
  return Call("miner_setGasPrice", R"([")" + wei + R"("])").find(R"("result":true)") !=
         std::string::npos;
}

std::string Ganache::SendRawTransaction(const std::string& raw_hex) const {
  return Call("eth_sendRawTransaction", R"([")" + raw_hex + R"("])");
}

namespace {

// The receipt's member `name` when it is a string; nullopt otherwise (no receipt yet, an error).
std::optional<std::string> ReceiptField(const Ganache& node, const std::string& tx_hash,
                                        const std::string& name) {
  // Parsed properly, unlike ResultString's text search, because the wanted string lies inside the
  // receipt object.
  auto answer = json::Parse(node.Call("eth_getTransactionReceipt", R"([")" + tx_hash + R"("])"));
  if (!answer) return std::nullopt;
  const json::Value* receipt = answer->Find("result");
  // A transaction without a receipt has a null result, which is not an object; MinedReceiptStatus
  // relies on the nullopt this gives to keep polling.
  if (receipt == nullptr || !receipt->IsObject()) return std::nullopt;
  const json::Value* field = receipt->Find(name);
  if (field == nullptr || !field->IsString()) return std::nullopt;
  return field->AsString();
}

// Empty input becomes "0x", the form for no data. The check is case-sensitive, so the prefix must
// be a lowercase "0x" if present.
std::string Prefixed(const std::string& hex) { return hex.starts_with("0x") ? hex : "0x" + hex; }

// The passphrase of imported keys: they guard nothing but a throwaway test node.
constexpr char kImportPassphrase[] = "testkit";

}  // namespace

std::optional<std::string> Ganache::ImportKey(const std::string& private_key_hex) const {
  std::optional<std::string> address =
      ResultString(Call("personal_importRawKey", R"([")" + Prefixed(private_key_hex) + R"(",")" +
                                                     kImportPassphrase + R"("])"));
  if (!address) return std::nullopt;
  // Importing alone is not enough for SendTransaction: the account must also be unlocked, with the
  // same passphrase it was imported under.
  const std::string unlocked =
      Call("personal_unlockAccount", R"([")" + *address + R"(",")" + kImportPassphrase + R"(",0])");
  if (unlocked.find(R"("result":true)") == std::string::npos) return std::nullopt;
  return address;
}

std::optional<std::string> Ganache::SendTransaction(const std::string& from, const std::string& to,
                                                    const std::string& data_hex) const {
  // The "to" member is left out altogether when `to` is empty, since its absence is what marks a
  // contract creation. The gas limit 0x2dc6c0 is 3,000,000.
  const std::string params = R"([{"from":")" + from + R"(","gas":"0x2dc6c0","data":")" +
                             Prefixed(data_hex) + "\"" +
                             (to.empty() ? "" : R"(,"to":")" + to + "\"") + "}]";
  return ResultString(Call("eth_sendTransaction", params));
}

std::optional<std::string> Ganache::DeployContract(const std::string& bytecode_hex,
                                                   const std::string& from) const {
  std::optional<std::string> hash = SendTransaction(from, "", bytecode_hex);
  if (!hash) return std::nullopt;
  // The receipt is read once, without polling, which relies on the node having mined the
  // transaction by the time it returned the hash.
  return ReceiptField(*this, *hash, "contractAddress");
}

std::optional<std::string> Ganache::Code(const std::string& address) const {
  return ResultString(Call("eth_getCode", R"([")" + address + R"(","latest"])"));
}

bool Ganache::SetCode(const std::string& address, const std::string& code_hex) const {
  return Call("evm_setAccountCode", R"([")" + address + R"(",")" + Prefixed(code_hex) + R"("])")
             .find(R"("result":true)") != std::string::npos;
}

std::optional<std::string> Ganache::TransactionCount(const std::string& address) const {
  return ResultString(Call("eth_getTransactionCount", R"([")" + address + R"(","latest"])"));
}

std::optional<std::string> Ganache::EthCall(const std::string& to,
                                            const std::string& data_hex) const {
  // A call that the node answers with an error comes back as nullopt, so the error's text is lost;
  // use Call directly to inspect it.
  return ResultString(Call(
      "eth_call", R"([{"to":")" + to + R"(","data":")" + Prefixed(data_hex) + R"("},"latest"])"));
}

std::optional<std::string> Ganache::ReceiptStatus(const std::string& tx_hash) const {
  return ReceiptField(*this, tx_hash, "status");
}

std::optional<std::string> Ganache::MinedReceiptStatus(const std::string& tx_hash,
                                                       std::chrono::milliseconds timeout) const {
  // Bounded poll of the node: it announces nothing when a queued transaction is mined.
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Asked before the deadline is checked, so even a zero timeout makes one attempt. Any status
    // ends the wait, "0x0" included, so the caller must still compare it with "0x1".
    if (auto status = ReceiptStatus(tx_hash)) return status;
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testkit
