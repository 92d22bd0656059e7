/*
 * Plays the key service, the signer and the chain node over HTTP, keeping almost no state. Start
 * registers the routes, opens the port and then starts the serving thread; the destructor stops
 * them in the opposite order. Keygen, Sign and the send branch of RPC each take a number from an
 * atomic counter and build their answer from it. The send counter is also the record of accepted
 * transactions: Accepted turns a hash back into its number and compares the two. The counters use
 * relaxed order and are read one by one, so a snapshot taken under load may mix moments.
 */
#include "bench/pipeline/upstream_fakes.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <utility>

#include "core/context.h"
#include "internal/json/json.h"
#include "log/logger.h"
#include "log/writer.h"
#include "mivo/app.h"

namespace pipebench {
namespace {

constexpr std::string_view kJSON = "application/json";
// Bounds the shutdown call in the destructor; the join after it has no time limit of its own.
constexpr auto kShutdownGuard = std::chrono::seconds(10);

// 10^18 and 10^9 wei as JSON-RPC quantities: hex after 0x, without leading zeros.
constexpr std::string_view kOneEther = "0xde0b6b3a7640000";
constexpr std::string_view kOneGwei = "0x3b9aca00";

// Fills a string of zeros from the right, four bits a step, so the width is fixed: Hex(26, 4)
// gives "001a". Digits beyond the width would be dropped; the widths used here, 40 and 64, exceed
// the 16 digits a uint64_t can need.
std::string Hex(uint64_t v, int digits) {
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && v != 0; --i, v >>= 4) {
    out[static_cast<size_t>(i)] = "0123456789abcdef"[v & 0xf];
  }
  return out;
}

// The named string member of a parsed object body, empty when absent.
std::string StringMember(const json::Value& v, std::string_view key) {
  // A body that is not an object, or a member that is not a string, also gives the empty string,
  // so callers need one test for every kind of bad input.
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f != nullptr && f->IsString() ? f->AsString() : std::string();
}

void Member(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

std::string ErrorBody(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  Member(w, "result_type", "error");
  Member(w, "error", text);
  w.EndObject();
  return out;
}

// {"jsonrpc":"2.0","id":<the request's id as it came, or null>, then what `rest` writes}.
std::string Answer(const json::Value* id, const std::function<void(json::Writer&)>& rest) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  Member(w, "jsonrpc", "2.0");
  w.Key("id");
  if (id != nullptr) {
    json::WriteDynamic(w, *id);
  } else {
    w.Null();
  }
  // `rest` runs while the object is open: it has to write whole key and value pairs and leave the
  // closing to this function.
  rest(w);
  w.EndObject();
  return out;
}

// "result":null: nothing known of what was asked.
std::string NullAnswer(const json::Value* id) {
  return Answer(id, [](json::Writer& w) {
    w.Key("result");
    w.Null();
  });
}

// The first of a request's "params" when it is a string, else empty.
std::string FirstParam(const json::Value& body) {
  const json::Value* p = body.Find("params");
  // The empty test must precede front(). An empty result later fails the length test in Accepted,
  // so a request without a usable hash is answered with null.
  if (p == nullptr || !p->IsArray() || p->AsArray().empty()) return {};
  const json::Value& first = p->AsArray().front();
  return first.IsString() ? first.AsString() : std::string();
}

// The answer to eth_getTransactionReceipt: mined in block 1 with success.
std::string MinedReceiptAnswer(const json::Value* id) {
  // RPC sends this same body for eth_getTransactionByHash.
  return Answer(id, [](json::Writer& w) {
    w.Key("result");
    w.BeginObject();
    Member(w, "status", "0x1");
    Member(w, "blockNumber", "0x1");
    w.EndObject();
  });
}

// Either "result":"<result>" or "error":{code,message}.
std::string RPCAnswer(const json::Value* id, std::string_view result, int64_t code = 0) {
  // `code` picks the form: 0 makes `result` the value, anything else makes it the error's message.
  // Capturing by reference is fine because Answer calls the lambda before it returns.
  return Answer(id, [&](json::Writer& w) {
    if (code == 0) {
      Member(w, "result", result);
      return;
    }
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(code);
    Member(w, "message", result);
    w.EndObject();
  });
}

}  // namespace

std::string FakeSignature() {
  // 132 characters: "0x", 64 digits each for r and s with the 1 in the last place, and two for v.
  return "0x" + std::string(63, '0') + "1" + std::string(63, '0') + "1" + "00";
}

UpstreamFakes::UpstreamFakes(bool deposits_on) : deposits_on_(deposits_on) {}

core::Result<std::unique_ptr<UpstreamFakes>> UpstreamFakes::Start(std::string_view address,
                                                                  bool deposits_on) {
  std::unique_ptr<UpstreamFakes> f(new UpstreamFakes(deposits_on));
  mivo::Config cfg;
  cfg.Logger = logging::NewWithWriter(std::make_shared<logging::DiscardWriter>());
  cfg.DisableStartupMessage = true;
  f->app_ = mivo::New(std::move(cfg));
  // The handlers keep this raw pointer. The object stays at one heap address when the unique_ptr
  // is returned, and the destructor ends serving before the members go.
  UpstreamFakes* self = f.get();
  f->app_->Method("POST", "/keygen", [self](mivo::Ctx& c) { return self->Keygen(c); });
  f->app_->Method("POST", "/sign", [self](mivo::Ctx& c) { return self->Sign(c); });
  f->app_->Method("POST", "/rpc", [self](mivo::Ctx& c) { return self->RPC(c); });
  f->app_->Get("/stats", [self](mivo::Ctx& c) { return c.Send(200, kJSON, self->CountersJSON()); });
  f->app_->Method("POST", "/deposits/on", [self](mivo::Ctx& c) {
    self->SetDeposits(true);
    return c.Send(200, kJSON, "{\"deposits\":true}");
  });
  f->app_->Method("POST", "/deposits/off", [self](mivo::Ctx& c) {
    self->SetDeposits(false);
    return c.Send(200, kJSON, "{\"deposits\":false}");
  });
  f->app_->All("/*", [self](mivo::Ctx& c) {
    self->other_.fetch_add(1, std::memory_order_relaxed);
    return c.Send(404, kJSON, ErrorBody("no such route"));
  });
  // On failure the return destroys `f` before a serving thread exists, which is why the destructor
  // tests joinable().
  if (core::Error err = f->app_->Open(address)) {
    return core::Fail(core::Wrap(err, "fake upstreams: open " + std::string(address) + ": "));
  }
  // With port 0 the number is known only after Open. It is set before the thread starts and not
  // changed later, so Port() and URL() need no lock.
  f->port_ = f->app_->Port();
  f->serving_ = std::thread([self] { (void)self->app_->Serve(); });
  return f;
}

UpstreamFakes::~UpstreamFakes() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kShutdownGuard);
  (void)app_->ShutdownWithContext(ctx);
  cancel();
  if (serving_.joinable()) serving_.join();
  // Members die in reverse order of declaration, so app_, declared first, would outlive the
  // counters and the id set its handlers use. Freeing it here, after the join, avoids that.
  app_.reset();
}

std::string UpstreamFakes::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

core::Error UpstreamFakes::Keygen(mivo::Ctx& c) {
  // Counted before the body is checked, so refused requests use up numbers too: after one refusal
  // the first wallet gets number 2.
  const uint64_t n = keygen_.fetch_add(1, std::memory_order_relaxed) + 1;
  core::Result<json::Value> body = json::Parse(c.Body());
  const std::string wallet_id = body ? StringMember(*body, "wallet_id") : std::string();
  // The order matters: when parsing failed, wallet_id is empty and the || stops before `*body` is
  // touched.
  if (wallet_id.empty() || StringMember(*body, "org_id").empty()) {
    return c.Send(400, kJSON, ErrorBody("org_id and wallet_id required"));
  }
  {
    std::lock_guard lock(ids_mu_);
    // A repeated id is counted but still answered with fresh keys, so the load run goes on and the
    // duplicate shows only in the counters.
    if (!wallet_ids_.insert(wallet_id).second) {
      keygen_dup_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  const std::string num = std::to_string(n);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  Member(w, "wallet_id", wallet_id);
  Member(w, "ecdsa_pub_key", "ecdsa-pub-" + num);
  Member(w, "eddsa_pub_key", "eddsa-pub-" + num);
  // The address holds the number in hex, the other fields in decimal: request 31 gets an address
  // ending in 1f and "ecdsa-pub-31".
  Member(w, "eth_address", "0x" + Hex(n, 40));
  Member(w, "btc_address", "bc1qfake" + num);
  Member(w, "sol_address", "FakeSol" + num);
  Member(w, "result_type", "success");
  w.EndObject();
  return c.Send(200, kJSON, std::move(out));
}

core::Error UpstreamFakes::Sign(mivo::Ctx& c) {
  const uint64_t n = sign_.fetch_add(1, std::memory_order_relaxed) + 1;
  core::Result<json::Value> body = json::Parse(c.Body());
  const std::string wallet_id = body ? StringMember(*body, "wallet_id") : std::string();
  // The message only has to be present; its content does not affect the signature. As in Keygen,
  // the wallet_id test guards `*body`.
  if (wallet_id.empty() || StringMember(*body, "message").empty()) {
    return c.Send(400, kJSON, ErrorBody("message and wallet_id required"));
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  Member(w, "wallet_id", wallet_id);
  Member(w, "signature", signature_);
  Member(w, "session_id", "fake-session-" + std::to_string(n));
  Member(w, "result_type", "success");
  w.EndObject();
  return c.Send(200, kJSON, std::move(out));
}

core::Error UpstreamFakes::RPC(mivo::Ctx& c) {
  core::Result<json::Value> body = json::Parse(c.Body());
  // A JSON-RPC batch is an array, so it ends here as well. The error travels with HTTP status 200,
  // as all answers of this method do.
  if (!body || !body->IsObject()) {
    other_.fetch_add(1, std::memory_order_relaxed);
    return c.Send(200, kJSON, RPCAnswer(nullptr, "parse error", -32700));
  }
  // Points into `body`, which must therefore live until the answer is written.
  const json::Value* id = body->Find("id");
  const std::string method = StringMember(*body, "method");
  if (method == "eth_getBalance") {
    balance_.fetch_add(1, std::memory_order_relaxed);
    const bool on = deposits_on_.load(std::memory_order_relaxed);
    return c.Send(200, kJSON, RPCAnswer(id, on ? kOneEther : "0x0"));
  }
  if (method == "eth_getTransactionCount") {
    nonce_.fetch_add(1, std::memory_order_relaxed);
    // The count stays 0 even for an address whose transactions were accepted here.
    return c.Send(200, kJSON, RPCAnswer(id, "0x0"));
  }
  if (method == "eth_gasPrice") {
    gas_.fetch_add(1, std::memory_order_relaxed);
    return c.Send(200, kJSON, RPCAnswer(id, kOneGwei));
  }
  if (method == "eth_sendRawTransaction") {
    // The raw transaction is not decoded, so sending the same bytes twice gives two hashes. The
    // counter rises before the answer leaves, so a client that has its hash will find it accepted.
    const uint64_t n = send_.fetch_add(1, std::memory_order_relaxed) + 1;
    return c.Send(200, kJSON, RPCAnswer(id, "0x" + Hex(n, 64)));
  }
  // Every payout this node accepted is mined at once in block 1 (the head), with success; any
  // other hash (a payout looked up by its own hash before it is sent) is unknown.
  if (method == "eth_getTransactionReceipt" || method == "eth_getTransactionByHash") {
    if (!Accepted(FirstParam(*body))) return c.Send(200, kJSON, NullAnswer(id));
    return c.Send(200, kJSON, MinedReceiptAnswer(id));
  }
  // Block number, receipt and hash lookups raise no counter and so do not show in /stats.
  if (method == "eth_blockNumber") return c.Send(200, kJSON, RPCAnswer(id, "0x1"));
  other_.fetch_add(1, std::memory_order_relaxed);
  return c.Send(200, kJSON, RPCAnswer(id, "method not found", -32601));
}

bool UpstreamFakes::Accepted(std::string_view hash) const {
  // The hashes this node hands out are "0x" + the send's number in 64 hex digits.
  if (hash.size() != 66 || !hash.starts_with("0x")) return false;
  // A uint64_t fills at most 16 hex digits, so the first 48 of the 64 must be zeros and the rest
  // starts at offset 50. For send 26 the tail is "000000000000001a", which parses to 26 and passes
  // once send_ has reached 26.
  if (hash.substr(2, 48).find_first_not_of('0') != std::string_view::npos) return false;
  uint64_t n = 0;
  const std::string_view digits = hash.substr(50);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
  // The `end` test refuses a tail that is hex only at its start, such as one ending in "1g".
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // Numbering starts at 1, so 0 was never handed out.
  return n >= 1 && n <= send_.load(std::memory_order_relaxed);
}

UpstreamCounters UpstreamFakes::Counters() const {
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return UpstreamCounters{
      .keygen = get(keygen_),
      .keygen_duplicate_ids = get(keygen_dup_),
      .sign = get(sign_),
      .get_balance = get(balance_),
      .get_transaction_count = get(nonce_),
      .gas_price = get(gas_),
      .send_raw_transaction = get(send_),
      .other = get(other_),
  };
}

std::string UpstreamFakes::CountersJSON() const {
  const UpstreamCounters k = Counters();
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // An array keeps the output order fixed; the RPC counters appear under their method names, not
  // the struct's field names.
  const std::pair<std::string_view, uint64_t> fields[] = {
      {"keygen", k.keygen},
      {"keygen_duplicate_ids", k.keygen_duplicate_ids},
      {"sign", k.sign},
      {"eth_getBalance", k.get_balance},
      {"eth_getTransactionCount", k.get_transaction_count},
      {"eth_gasPrice", k.gas_price},
      {"eth_sendRawTransaction", k.send_raw_transaction},
      {"other", k.other},
  };
  for (const auto& [key, value] : fields) {
    w.Key(key);
    w.Uint(value);
  }
  w.Key("deposits");
  w.Bool(deposits_on_.load(std::memory_order_relaxed));
  w.EndObject();
  return out;
}

}  // namespace pipebench
