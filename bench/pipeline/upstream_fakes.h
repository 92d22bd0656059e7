#pragma once
// Fast stand-ins for every upstream the swap pipeline talks to, served by one web-layer App on a
// loopback port, for load runs of the real service and for the refund stage's benchmark:
//
//   POST /keygen   {"org_id","wallet_id"} -> {"wallet_id" (echoed),"ecdsa_pub_key","eddsa_pub_key",
//                  "eth_address" (0x + 40 hex, a new one per request),"btc_address","sol_address",
//                  "result_type":"success"}
//   POST /sign     {"message","org_id","wallet_id"} -> {"wallet_id","signature" (0x + r‖s‖v with
//                  r = s = 1, v = 0: parses as a valid signature),"session_id","result_type"}
//   POST /rpc      EVM JSON-RPC (one call per body): eth_getBalance (1 ETH while deposits are on,
//                  else 0), eth_getTransactionCount (0x0), eth_gasPrice (1 gwei),
//                  eth_sendRawTransaction (a fresh 32-byte hash), eth_getTransactionReceipt and
//                  eth_getTransactionByHash (mined in block 1 for a hash it handed out, else
//                  null), eth_blockNumber (0x1); any other method: error -32601.
//   GET  /stats    the request counters below as JSON.
//   POST /deposits/on, POST /deposits/off   switch what eth_getBalance reports.
//
// The keygen answer checks the wallet ids it is asked for: an id asked for a second time is
// counted under "keygen_duplicate_ids" (two swaps whose deposit wallets share an id would share a
// deposit address on a real signing service).
//
// Thread safety: handlers run on the App's worker threads; counters are atomics and the id set
// has its own lock. Every public method may be called from any thread while serving.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/error.h"

namespace mivo {
class App;
class Ctx;
}  // namespace mivo

namespace pipebench {

// The signature every fake signer answers: "0x" + r ‖ s ‖ v with r = s = 1 (both in 1..n-1)
// and v = 0, which parses as a valid signature.
std::string FakeSignature();

struct UpstreamCounters {
  uint64_t keygen = 0;
  uint64_t keygen_duplicate_ids = 0;
  uint64_t sign = 0;
  uint64_t get_balance = 0;
  uint64_t get_transaction_count = 0;
  uint64_t gas_price = 0;
  uint64_t send_raw_transaction = 0;
  uint64_t other = 0;  // unknown methods, malformed bodies, unknown paths
};

class UpstreamFakes {
 public:
  // Serves at once on `address` ("127.0.0.1:0": a port chosen by the system).
  static core::Result<std::unique_ptr<UpstreamFakes>> Start(std::string_view address,
                                                            bool deposits_on);
  ~UpstreamFakes();  // shuts the App down and joins the serving thread
  UpstreamFakes(const UpstreamFakes&) = delete;
  UpstreamFakes& operator=(const UpstreamFakes&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  void SetDeposits(bool on) { deposits_on_.store(on, std::memory_order_relaxed); }
  UpstreamCounters Counters() const;
  std::string CountersJSON() const;

 private:
  explicit UpstreamFakes(bool deposits_on);
  core::Error Keygen(mivo::Ctx& c);
  core::Error Sign(mivo::Ctx& c);
  core::Error RPC(mivo::Ctx& c);
  // Whether `hash` is one this node handed out for an accepted transaction.
  bool Accepted(std::string_view hash) const;

  std::unique_ptr<mivo::App> app_;
  uint16_t port_ = 0;
  std::thread serving_;

  const std::string signature_ = FakeSignature();
  std::atomic<bool> deposits_on_;
  std::atomic<uint64_t> keygen_{0}, keygen_dup_{0}, sign_{0}, balance_{0}, nonce_{0}, gas_{0},
      send_{0}, other_{0};
  std::mutex ids_mu_;
  std::unordered_set<std::string> wallet_ids_;  // guarded by ids_mu_
};

}  // namespace pipebench
