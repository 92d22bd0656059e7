#pragma once
// A local EVM JSON-RPC node for chain tests: ganache from the repository's node_modules (pinned in
// package.json, installed by scripts/bootstrap), run as a child process on a loopback port chosen
// by the OS, with the deterministic wallet and the chain id asked for.
//
//   std::string why;
//   auto node = testkit::Ganache::Start({.chain_id = 11155111}, &why);
//   ASSERT_NE(node, nullptr) << why;
//   rpc.Overrides["ETHEREUM_SEPOLIA"] = node->url();
//   node->SetBalance("0x…", "0xde0b6b3a7640000");
//
// Facts about this node that tests rely on: it mines every accepted transaction at once; it
// accepts a legacy transaction with nonce 0 whatever the account's nonce; a transaction with a
// nonce gap holds the HTTP answer until the gap is filled (never send one); its refusal texts are
// "insufficient funds for gas * price + value" (code -32003), "the tx doesn't have the correct
// nonce. account has nonce of: N tx has nonce of: M" and "Invalid signature v value"; its error
// answers carry an extra "stack" field; its HTTP status line has no reason phrase.
//
// Thread safety: Call and the helpers built on it may run from several threads (each call uses
// its own connection); Start and the destructor belong to one thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.h"

namespace testkit {

struct GanacheOptions {
  uint64_t chain_id = 11155111;
  // --miner.defaultGasPrice in wei (decimal or 0x-hex); empty: the node's default of 2 gwei.
  std::string default_gas_price;
  // More command-line arguments, appended as given.
  std::vector<std::string> extra_args;
};

// The 32-byte ABI word of an address or a number in hex (optional "0x"): 64 lowercase hex
// digits, zero-padded on the left. REQUIRES: at most 64 digits.
std::string AbiWord(std::string_view hex);

class Ganache {
 public:
  // Starts the node and waits (bounded) until it answers eth_chainId. Returns null and sets
  // *why (when given) if node or ganache is missing, the process ends, or it never answers.
  static std::unique_ptr<Ganache> Start(const GanacheOptions& opts = {},
                                        std::string* why = nullptr);
  ~Ganache();  // stops the node
  Ganache(const Ganache&) = delete;
  Ganache& operator=(const Ganache&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const;

  // Sends one JSON-RPC request (`params_json` is the JSON text of the params array) and returns
  // the answer body; empty when no answer came within `timeout_ms`.
  std::string Call(const std::string& method, const std::string& params_json = "[]",
                   int timeout_ms = 30000) const;

  // The "result" of an answer when it is a JSON string; nullopt otherwise (an error answer, a
  // non-string result, no answer). Ganache writes compact JSON with plain string results.
  static std::optional<std::string> ResultString(const std::string& answer);

  // evm_setAccountBalance: true when the node accepted it. `wei` is a 0x-hex quantity.
  bool SetBalance(const std::string& address, const std::string& wei) const;
  // eth_getBalance at "latest", as the node's 0x-hex text.
  std::optional<std::string> Balance(const std::string& address) const;
  // miner_setGasPrice (`wei` a 0x-hex quantity).
  bool SetGasPrice(const std::string& wei) const;
  // eth_sendRawTransaction: the whole answer body (result or error object).
  std::string SendRawTransaction(const std::string& raw_hex) const;

  // Makes the account of `private_key_hex` (64 hex digits, optional "0x") one the node signs
  // for (personal_importRawKey, then personal_unlockAccount), so it can be a `from` below.
  // Returns its address as the node writes it; nullopt when the node refused.
  std::optional<std::string> ImportKey(const std::string& private_key_hex) const;
  // eth_sendTransaction from `from` (an account the node signs for) with a 3,000,000 gas limit;
  // `to` empty creates a contract. The transaction hash; nullopt when the node refused.
  std::optional<std::string> SendTransaction(const std::string& from, const std::string& to,
                                             const std::string& data_hex) const;
  // Deploys the creation bytecode `bytecode_hex` (optional "0x") from `from` and returns the
  // new contract's address from the receipt (the node mines at once); nullopt on failure.
  std::optional<std::string> DeployContract(const std::string& bytecode_hex,
                                            const std::string& from) const;
  // eth_getCode of `address` at "latest" ("0x" for an account without code).
  std::optional<std::string> Code(const std::string& address) const;
  // evm_setAccountCode: puts `code_hex` (runtime bytecode, "0x…"; "0x" removes it) at `address`,
  // keeping its storage. True when the node accepted it.
  bool SetCode(const std::string& address, const std::string& code_hex) const;
  // eth_getTransactionCount of `address` at "latest": the transactions it has had mined.
  std::optional<std::string> TransactionCount(const std::string& address) const;
  // eth_call of `data_hex` on `to` at "latest": the returned data's hex text ("0x…").
  std::optional<std::string> EthCall(const std::string& to, const std::string& data_hex) const;
  // The "status" of the transaction's receipt ("0x1" mined and succeeded, "0x0" reverted);
  // nullopt when there is no receipt.
  std::optional<std::string> ReceiptStatus(const std::string& tx_hash) const;
  // As ReceiptStatus, once the node has mined the transaction: a transaction accepted ahead of
  // a lower nonce of its sender waits in the node's pool and is mined after it, a moment later.
  // nullopt when no receipt appears within `timeout`.
  std::optional<std::string> MinedReceiptStatus(
      const std::string& tx_hash,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  Ganache() = default;

  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testkit
