/*
 * Runs a local HTTP server that plays a signing service for tests, with answers the test can
 * change while it runs. Each request is first recorded, then Serve copies the route's behaviour
 * and the token, waits if told to hang, and builds an answer from fixed text or from the key
 * backend. One mutex guards the behaviours, the token, the hang state and the record, and one
 * condition variable wakes both hanging requests and tests waiting for arrivals. Shutdown must
 * release the hangs before it stops the app and joins the serving thread.
 */
#include "testing/fake_mpc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/context.h"
#include "core/strings.h"
#include "internal/json/json.h"
#include "log/logger.h"
#include "log/writer.h"
#include "mivo/app.h"

namespace testkit {
namespace {

// Bounds every wait of a broken test; no test relies on it passing.
constexpr std::chrono::seconds kGuard{20};

// Fills from the right into a string of zeros, so Hex(26, 4) gives "001a". Digits that do not fit
// the width are dropped from the left.
std::string Hex(uint64_t v, int digits) {
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && v != 0; --i, v >>= 4) {
    out[static_cast<size_t>(i)] = "0123456789abcdef"[v & 0xf];
  }
  return out;
}

// The request's string fields, or the reason the body is refused.
struct Fields {
  std::string org_id, wallet_id, message;
};
std::optional<std::string> ParseFields(std::string_view body, bool with_message, Fields* out) {
  core::Result<json::Value> v = json::Parse(body);
  if (!v || !v->IsObject()) return "request body is not a JSON object";
  // An empty string counts as missing, just like an absent key or a value of another type. The
  // first failing key decides the message, in the order org_id, wallet_id, message.
  auto take = [&](std::string_view key, std::string* dst) {
    const json::Value* f = v->Find(key);
    if (f == nullptr || !f->IsString() || f->AsString().empty()) return false;
    *dst = f->AsString();
    return true;
  };
  if (!take("org_id", &out->org_id)) return "org_id required";
  if (!take("wallet_id", &out->wallet_id)) return "wallet_id required";
  if (with_message && !take("message", &out->message)) return "message required";
  return std::nullopt;
}

// Writes the answer's members in wire order, leaving out the omitted keys and empty optional
// ones.
class AnswerWriter {
 public:
  // Members are initialised in declaration order, so out_ must stay declared before w_, which
  // writes into it. The behaviour is held by reference and must outlive the writer.
  explicit AnswerWriter(const FakeBehavior& b) : b_(b), w_(out_) { w_.BeginObject(); }
  void Member(std::string_view key, std::string_view value, bool skip_empty = false) {
    if (skip_empty && value.empty()) return;
    if (std::find(b_.omit.begin(), b_.omit.end(), key) != b_.omit.end()) return;
    w_.Key(key);
    w_.String(value);
  }
  std::string Finish() {
    w_.EndObject();
    // Moves the text out, so the writer is finished after one call.
    return std::move(out_);
  }

 private:
  const FakeBehavior& b_;
  std::string out_;
  json::Writer w_;
};

// Takes no FakeBehavior, so omitted keys and a programmed result_type do not affect error answers.
std::string ErrorBody(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("result_type");
  w.String("error");
  w.Key("error");
  w.String(text);
  w.EndObject();
  return out;
}

}  // namespace

// ---- PlaceholderKeyBackend ----

core::Result<FakeKey> PlaceholderKeyBackend::Keygen(std::string_view org_id,
                                                    std::string_view wallet_id) {
  std::lock_guard lock(mu_);
  std::string id = std::string(org_id) + "/" + std::string(wallet_id);
  // The new number is computed before the insert, so the first wallet gets 1. For a known wallet
  // emplace changes nothing, and a repeated keygen returns the same key.
  auto [it, inserted] = wallets_.emplace(id, wallets_.size() + 1);
  const std::string n = std::to_string(it->second);
  return FakeKey{.ecdsa_pub_key = "ecdsa-pub-" + n,
                 .eddsa_pub_key = "eddsa-pub-" + n,
                 .eth_address = "0x" + Hex(it->second, 40),
                 .btc_address = "bc1qfake" + n,
                 .sol_address = "FakeSol" + n};
}

core::Result<std::string> PlaceholderKeyBackend::Sign(std::string_view org_id,
                                                      std::string_view wallet_id,
                                                      std::string_view message_hex) {
  std::lock_guard lock(mu_);
  auto it = wallets_.find(std::string(org_id) + "/" + std::string(wallet_id));
  // With wallet 1 and a message of 64 hex characters, the result is 1 padded to 64 digits, then 40
  // (hex for 64) padded to 64 digits, then 1b. The length counts characters of the hex text, not
  // bytes.
  if (it == wallets_.end()) return core::Fail(core::New("unknown wallet"));
  // r = wallet number, s = message length, v = 27: recognisable, not a signature.
  return "0x" + Hex(it->second, 64) + Hex(message_hex.size(), 64) + "1b";
}

// ---- FakeRequest ----

std::optional<std::string> FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// ---- FakeMPC ----

FakeMPC::FakeMPC(std::shared_ptr<FakeKeyBackend> backend)
    : backend_(backend ? std::move(backend) : std::make_shared<PlaceholderKeyBackend>()) {
  mivo::Config cfg;
  cfg.Logger = logging::NewWithWriter(std::make_shared<logging::DiscardWriter>());
  cfg.DisableStartupMessage = true;
  app_ = mivo::New(std::move(cfg));
  // Registered ahead of the routes, so a request is on record before Serve can hang or refuse it.
  app_->Use([this](mivo::Ctx& c) {
    Record(c);
    return c.Next();
  });
  app_->Method("POST", "/keygen", [this](mivo::Ctx& c) { return Serve(c, true); });
  app_->Method("POST", "/sign", [this](mivo::Ctx& c) { return Serve(c, false); });
  // Opened before the thread starts, so the port is known when the constructor returns.
  if (core::Error err = app_->Open("127.0.0.1:0")) {
    core::Fatal("FakeMPC: open 127.0.0.1:0: " + err.Message());
  }
  port_ = app_->Port();
  serving_ = std::thread([this] { (void)app_->Serve(); });
}

FakeMPC::~FakeMPC() {
  // Handlers blocked in MaybeHang would otherwise keep the shutdown waiting until kGuard runs out.
  ReleaseHangs();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGuard);
  (void)app_->ShutdownWithContext(ctx);
  cancel();
  if (serving_.joinable()) serving_.join();
  // app_ is declared before the mutex and the record, so left alone it would be destroyed after
  // them. Resetting it here ends the app while the state its handlers use still exists.
  app_.reset();
}

std::string FakeMPC::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeMPC::SetKeygen(FakeBehavior b) {
  std::lock_guard lock(mu_);
  keygen_ = std::move(b);
}

void FakeMPC::SetSign(FakeBehavior b) {
  std::lock_guard lock(mu_);
  sign_ = std::move(b);
}

void FakeMPC::RequireToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeMPC::ReleaseHangs() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::vector<FakeRequest> FakeMPC::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeMPC::KeygenCount() const {
  std::lock_guard lock(mu_);
  // Counts by path alone, so refused requests and other methods on the same path are included.
  return std::count_if(requests_.begin(), requests_.end(),
                       [](const FakeRequest& r) { return r.path == "/keygen"; });
}

size_t FakeMPC::SignCount() const {
  std::lock_guard lock(mu_);
  return std::count_if(requests_.begin(), requests_.end(),
                       [](const FakeRequest& r) { return r.path == "/sign"; });
}

bool FakeMPC::WaitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kGuard, [&] { return requests_.size() >= n; });
}

void FakeMPC::Record(mivo::Ctx& c) {
  const mivo::Request& req = c.Underlying().Req();
  // The copy is made before taking the lock, which keeps the guarded section short.
  FakeRequest r{
      .method = req.method, .path = req.path, .headers = req.headers.Entries(), .body = req.body};
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
  cv_.notify_all();
}

void FakeMPC::RearmHangs() {
  std::lock_guard lock(mu_);
  released_ = false;
  ++arm_generation_;  // requests of the released round that have not woken yet still go
  cv_.notify_all();
}

void FakeMPC::MaybeHang(bool hang) {
  if (!hang) return;
  std::unique_lock lock(mu_);
  // The generation lets a waiter go even if RearmHangs clears released_ before it wakes. A request
  // that began waiting at generation 0 sees 1 and leaves, while one arriving later waits at 1.
  // RearmHangs therefore frees current waiters even without a prior ReleaseHangs.
  const uint64_t generation = arm_generation_;
  cv_.wait(lock, [&] { return released_ || arm_generation_ != generation; });
}

core::Error FakeMPC::Serve(mivo::Ctx& c, bool keygen) {
  FakeBehavior b;
  std::string token;
  {
    // The copy is taken before the hang, so a SetKeygen, SetSign or RequireToken call made
    // meanwhile affects only later requests.
    std::lock_guard lock(mu_);
    b = keygen ? keygen_ : sign_;
    token = token_;
  }
  MaybeHang(b.hang);

  Answer a;
  if (!token.empty() && c.Header("Authorization") != "Bearer " + token) {
    a = Answer{401, ErrorBody("unauthorized")};
  } else if (b.body) {
    // A fixed body bypasses the backend, so a keygen answered this way mints nothing.
    a = Answer{b.status, *b.body};
  } else {
    a = keygen ? KeygenAnswer(b, c.Body()) : SignAnswer(b, c.Body());
  }

  mivo::RequestCtx& rc = c.Underlying();
  // A cut at or beyond the body's length sends it whole. With 100 bytes and cut_after 10, the
  // client is told 100 and gets 10. The cut applies to error answers too.
  if (!b.cut_after || *b.cut_after >= a.body.size()) {
    return c.Send(a.status, "application/json", std::move(a.body));
  }
  // Announce the whole length, send a part, then close: the client sees a cut answer.
  rc.Status(a.status);
  rc.SetHeader("Content-Type", "application/json");
  rc.SetHeader("Content-Length", std::to_string(a.body.size()));
  if (core::Error err = rc.Write(std::string_view(a.body).substr(0, *b.cut_after))) return err;
  // Flushed first so that the partial body goes out before the stream is aborted. The abort
  // happens even if the flush fails.
  core::Error err = rc.Flush();
  rc.AbortStream();
  return err;
}

FakeMPC::Answer FakeMPC::KeygenAnswer(const FakeBehavior& b, std::string_view body) {
  Fields f;
  if (auto bad = ParseFields(body, false, &f)) return Answer{400, ErrorBody(*bad)};
  // Called whatever status or error is programmed, so even an answer that reports failure has
  // minted the wallet.
  core::Result<FakeKey> key = backend_->Keygen(f.org_id, f.wallet_id);
  if (!key) return Answer{500, ErrorBody(key.error().Message())};
  AnswerWriter w(b);
  w.Member("wallet_id", b.wallet_id.empty() ? f.wallet_id : b.wallet_id);
  w.Member("ecdsa_pub_key", key->ecdsa_pub_key);
  w.Member("eddsa_pub_key", key->eddsa_pub_key);
  w.Member("eth_address", key->eth_address);
  w.Member("btc_address", key->btc_address);
  w.Member("sol_address", key->sol_address);
  // Empty result_type and error drop their keys, while the empty key fields above are still
  // written as "".
  w.Member("result_type", b.result_type, true);
  w.Member("error", b.error, true);
  return Answer{b.status, w.Finish()};
}

FakeMPC::Answer FakeMPC::SignAnswer(const FakeBehavior& b, std::string_view body) {
  Fields f;
  // A malformed body gets 400 whatever status is programmed, because b.status applies only to
  // answers built below.
  if (auto bad = ParseFields(body, true, &f)) return Answer{400, ErrorBody(*bad)};
  core::Result<std::string> sig = backend_->Sign(f.org_id, f.wallet_id, f.message);
  if (!sig) return Answer{404, ErrorBody(sig.error().Message())};
  AnswerWriter w(b);
  w.Member("wallet_id", b.wallet_id.empty() ? f.wallet_id : b.wallet_id);
  w.Member("signature", *sig);
  w.Member("session_id", b.session_id);
  w.Member("result_type", b.result_type, true);
  w.Member("error", b.error, true);
  return Answer{b.status, w.Finish()};
}

}  // namespace testkit
