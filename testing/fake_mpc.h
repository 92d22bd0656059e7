#pragma once
// A fake threshold-signing service for tests: a local HTTP server on 127.0.0.1 (port chosen by
// the OS) answering POST "/keygen" and POST "/sign" in the service's wire shapes:
//   /keygen  request {"org_id","wallet_id"}
//            answer  {"wallet_id","ecdsa_pub_key","eddsa_pub_key","eth_address","btc_address",
//                     "sol_address","result_type"[,"error"]}
//   /sign    request {"message","org_id","wallet_id"}
//            answer  {"wallet_id","signature","session_id","result_type"[,"error"]}
// A request body that is not a JSON object with string "org_id" and "wallet_id" (and "message"
// for /sign) is answered 400 with result_type "error".
//
// Each route's answer is programmable (FakeBehavior: status, raw body, result_type, error text,
// keys left out, an answer cut short, a hang until the test releases it). Every request that
// reaches the server, on any path, is recorded (method, path, headers, body) when it arrives,
// before any hang, so a test can wait for it (WaitForRequests) and then act.
//
// Keys come from a FakeKeyBackend. The default one makes deterministic placeholder values without
// cryptography; a backend with real secp256k1 keys (keygen: a new key and its Ethereum address;
// sign: r‖s‖v over the 32-byte hash) plugs in through the constructor.
//
// Thread safety: every method may be called from any thread while the server runs. Handlers run
// on the web layer's worker threads. The destructor releases every hang, then shuts down.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mivo {
class App;
class Ctx;
}  // namespace mivo

namespace testkit {

// The key material a keygen answer reports for one wallet. Empty fields are still written
// (as "") unless a behaviour leaves the key out.
struct FakeKey {
  std::string ecdsa_pub_key;
  std::string eddsa_pub_key;
  std::string eth_address;
  std::string btc_address;
  std::string sol_address;
};

// Where the fake's keys and signatures come from.
// Thread safety: implementations are called from several handler threads at once.
class FakeKeyBackend {
 public:
  virtual ~FakeKeyBackend() = default;
  // Mints the key of `wallet_id` under `org_id`. An error is answered 500, result_type "error",
  // with the error's text.
  virtual core::Result<FakeKey> Keygen(std::string_view org_id, std::string_view wallet_id) = 0;
  // The signature text over `message_hex` by the key of `wallet_id`. An error is answered 404,
  // result_type "error", with the error's text (e.g. an unknown wallet).
  virtual core::Result<std::string> Sign(std::string_view org_id, std::string_view wallet_id,
                                         std::string_view message_hex) = 0;
};

// Deterministic placeholders: the n-th minted wallet (n from 1) gets eth address "0x" + n in 40
// hex digits, btc "bc1qfake" + n, sol "FakeSol" + n, public keys "ecdsa-pub-" + n and
// "eddsa-pub-" + n. Signing works for minted wallets only: "0x" + 130 hex digits (65 bytes) made
// of the wallet's number and the message (not a real signature).
class PlaceholderKeyBackend final : public FakeKeyBackend {
 public:
  core::Result<FakeKey> Keygen(std::string_view org_id, std::string_view wallet_id) override;
  core::Result<std::string> Sign(std::string_view org_id, std::string_view wallet_id,
                                 std::string_view message_hex) override;

 private:
  std::mutex mu_;
  std::map<std::string, uint64_t> wallets_;  // org_id + "/" + wallet_id → number; guarded by mu_
};

// How one route answers. The default is a normal successful answer.
struct FakeBehavior {
  int status = 200;
  // Sent as is (with "Content-Type: application/json") instead of the generated answer.
  std::optional<std::string> body;
  // "result_type" of the generated answer; empty leaves the key out.
  std::string result_type = "success";
  // "error" of the generated answer; empty leaves the key out.
  std::string error;
  // Keys of the generated answer left out (e.g. "btc_address", "wallet_id", "signature").
  std::vector<std::string> omit;
  // Answered as "wallet_id" instead of the requested id when non-empty.
  std::string wallet_id;
  // "session_id" of a sign answer.
  std::string session_id = "fake-session-1";
  // Wait until ReleaseHangs() (or the fake stops) before answering.
  bool hang = false;
  // Announce the whole body's length but send only this many bytes, then close the connection.
  std::optional<size_t> cut_after;
};

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string path;                                          // as sent, undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first value of header `name` (any case), nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

class FakeMPC {
 public:
  // Starts serving at once; aborts the test process when no port can be opened. A null backend
  // means a PlaceholderKeyBackend.
  explicit FakeMPC(std::shared_ptr<FakeKeyBackend> backend = nullptr);
  ~FakeMPC();
  FakeMPC(const FakeMPC&) = delete;
  FakeMPC& operator=(const FakeMPC&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // Programs the answers of later requests.
  void SetKeygen(FakeBehavior b);
  void SetSign(FakeBehavior b);
  // When non-empty, requests without "Authorization: Bearer <token>" are answered 401.
  void RequireToken(std::string token);

  // Lets every hanging request (and every later one) answer.
  void ReleaseHangs();
  // Makes hanging requests hang again after ReleaseHangs (for a test that runs several rounds).
  void RearmHangs();

  // Every request received so far, in arrival order.
  std::vector<FakeRequest> Requests() const;
  // The number of requests received at "/keygen" and "/sign".
  size_t KeygenCount() const;
  size_t SignCount() const;
  // Blocks until at least `n` requests have arrived; false when that takes longer than a
  // generous guard (a broken test, not a timing assumption).
  bool WaitForRequests(size_t n) const;

 private:
  struct Answer {
    int status;
    std::string body;
  };
  void Record(mivo::Ctx& c);
  core::Error Serve(mivo::Ctx& c, bool keygen);
  Answer KeygenAnswer(const FakeBehavior& b, std::string_view body);
  Answer SignAnswer(const FakeBehavior& b, std::string_view body);
  // Blocks while `hang` is set and the hangs are not released.
  void MaybeHang(bool hang);

  std::shared_ptr<FakeKeyBackend> backend_;
  std::unique_ptr<mivo::App> app_;
  uint16_t port_ = 0;
  std::thread serving_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  FakeBehavior keygen_;                // guarded by mu_
  FakeBehavior sign_;                  // guarded by mu_
  std::string token_;                  // guarded by mu_
  bool released_ = false;              // guarded by mu_
  uint64_t arm_generation_ = 0;        // guarded by mu_; RearmHangs counts it up
  std::vector<FakeRequest> requests_;  // guarded by mu_
};

}  // namespace testkit
