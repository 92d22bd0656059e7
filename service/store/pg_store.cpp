#include "service/store/pg_store.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "internal/json/json.h"
#include "service/store/pg_schema.h"

namespace bridge {
namespace {

// How much later than the caller's deadline the server gives up a statement on its own.
constexpr int64_t kServerTimeoutSlackMs = 250;

std::string Nanos(const core::Time& t) { return std::to_string(t.UnixNano()); }

// The record's JSON form as the database can keep it: jsonb holds no NUL character.
core::Result<std::string> Encode(const Swap& s) {
  auto text = json::Marshal(s);
  if (!text) return core::Fail(core::Wrap(text.error(), "swap_store: encode " + s.ID + ": "));
  if (text->find("\\u0000") != std::string::npos) {
    return core::Fail(core::New("swap_store: swap " + s.ID +
                                " holds a NUL character, which the database cannot keep"));
  }
  return std::move(*text);
}

core::Result<Swap> Decode(std::string_view text, std::string_view id) {
  Swap s;
  if (core::Error err = json::Unmarshal(text, &s)) {
    return core::Fail(core::Wrap(err, "swap_store: stored swap " + std::string(id) + ": "));
  }
  return s;
}

// Parameters go to the server as C strings: a text holding a NUL would be cut there. No stored
// swap holds one (Encode refuses it), so such a text matches nothing.
bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

core::Error Prefixed(const core::Error& err, std::string_view what) {
  if (err == core::Canceled || err == core::DeadlineExceeded) return err;  // as the context says
  return core::Wrap(err, "swap_store: " + std::string(what) + ": ");
}

// How long the probe waits for a connection or the answer to its `SELECT 1`.
constexpr auto kProbeTimeout = std::chrono::seconds(2);
// The bound of a call whose context has no deadline of its own: a server that stopped answering
// without closing its connections holds no caller longer than this.
constexpr auto kCallTimeout = std::chrono::seconds(30);

// `ctx`, or when it has no deadline a context bounded by kCallTimeout held in `bound`.
const core::Context& Bounded(const core::Context& ctx, std::optional<core::ScopedContext>& bound) {
  if (ctx.Deadline()) return ctx;
  bound.emplace(core::WithTimeout(ctx, kCallTimeout));
  return bound->ctx();
}

}  // namespace

PgStore::PgStore(DatabaseURL url, PgStoreOptions opts)
    : url_(std::move(url)),
      opts_(std::move(opts)),
      pool_(url_, opts_.pool_size),
      health_(opts_.on_health_change) {}

PgStore::~PgStore() {
  if (probe_.joinable()) {
    probe_.request_stop();
    probe_.join();
  }
}

const core::Error& PgStore::Seen(const core::Error& outcome) {
  health_.Note(outcome);
  if (!outcome) probe_down_.store(false, std::memory_order_release);
  if (outcome.Is(ErrStoreUnavailable)) {
    pool_.DropIdle();
    {
      std::lock_guard lock(probe_mu_);
      look_now_ = true;
    }
    probe_cv_.notify_one();
  }
  return outcome;
}

PgStore::Admission::~Admission() {
  if (store_ != nullptr) store_->trial_.store(false, std::memory_order_release);
}

core::Error PgStore::Admit(Admission& admission) {
  if (!probe_down_.load(std::memory_order_acquire)) return {};
  if (!trial_.exchange(true, std::memory_order_acq_rel)) {
    admission.store_ = this;  // this call tries the server; the others wait for its outcome
    return {};
  }
  return core::Error::Wrapping(health_.Get().error, ErrStoreUnavailable);
}

void PgStore::StartProbe() {
  if (opts_.probe_interval.count() <= 0) return;
  probe_ = std::jthread([this](std::stop_token stop) { Probe(stop); });
}

void PgStore::Probe(std::stop_token stop) {
  std::unique_ptr<PgConn> conn;  // the probe's own, outside the pool
  while (!stop.stop_requested()) {
    bool asked;
    {
      std::unique_lock lock(probe_mu_);
      probe_cv_.wait_for(lock, stop, opts_.probe_interval, [this] { return look_now_; });
      asked = std::exchange(look_now_, false);
    }
    if (stop.stop_requested()) return;
    if (!asked && PgHealth::SteadyClock::now() - health_.LastReached() < opts_.probe_interval) {
      continue;
    }
    core::ScopedContext look(core::WithTimeout(core::Context::Background(), kProbeTimeout));
    std::stop_callback cancel_on_stop(stop, [&look] { look.Cancel(); });
    core::Error err;
    // A kept connection that fails is tried once more as a fresh one: after a restart of the
    // server the kept one is dead though the server is back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      err = {};
      const bool fresh = conn == nullptr || !conn->healthy();
      if (fresh) {
        conn.reset();
        auto made = PgConn::Connect(look.ctx(), url_);
        if (!made) {
          err = made.error();
          break;
        }
        conn = std::move(*made);
      }
      auto r = conn->Exec(look.ctx(), "SELECT 1");
      if (r) break;
      err = r.error();
      conn.reset();
      if (fresh || !err.Is(ErrStoreUnavailable)) break;
    }
    if (stop.stop_requested()) return;
    if (err == core::DeadlineExceeded) {
      // A server that does not answer a trivial query in time is as good as gone.
      conn.reset();
      err = core::Error::Wrapping("postgres: " + url_.described + " gave no answer within " +
                                      std::to_string(kProbeTimeout.count()) + " s",
                                  ErrStoreUnavailable);
    }
    probe_down_.store(err.Is(ErrStoreUnavailable), std::memory_order_release);
    health_.Note(err);
    if (err.Is(ErrStoreUnavailable)) pool_.DropIdle();
  }
}

core::Result<std::unique_ptr<PgStore>> OpenPgStore(const core::Context& ctx, PgStoreOptions opts) {
  auto url = ParseDatabaseURL(opts.url);
  if (!url) return core::Fail(url.error());
  opts.url.clear();  // the parsed form keeps it; no second copy lingers
  std::unique_ptr<PgStore> store(new PgStore(std::move(*url), std::move(opts)));
  auto conn = store->pool_.Acquire(ctx);
  if (!conn) return core::Fail(conn.error());
  auto version = MigratePgSchema(ctx, **conn);
  if (!version) {
    return core::Fail(core::Wrap(version.error(), "database " + store->described() + ": "));
  }
  store->health_.Note({});
  store->StartProbe();
  return store;
}

core::Error PgStore::Create(const core::Context& caller, Swap* swap) {
  if (swap == nullptr) return core::New("swap_store: nil swap");
  if (core::Error err = caller.Err()) return err;
  std::optional<core::ScopedContext> bound;
  const core::Context& ctx = Bounded(caller, bound);
  Swap stored = *swap;
  {
    std::lock_guard lock(clock_mu_);
    if (stored.ID.empty()) stored.ID = opts_.id_maker();
    const core::Time now = opts_.clock();
    if (stored.CreatedAt.IsZero()) stored.CreatedAt = now;
    stored.UpdatedAt = now;
  }
  if (stored.Status == SwapStatus::kUnset) stored.Status = SwapStatus::kUserDepositPending;
  auto text = Encode(stored);
  if (!text) return text.error();
  Admission admission;
  if (core::Error down = Admit(admission)) return Prefixed(down, "create " + stored.ID);
  auto conn = pool_.Acquire(ctx);
  if (!conn) return Prefixed(Seen(conn.error()), "create " + stored.ID);
  auto r = (*conn)->Exec(ctx,
                         "INSERT INTO swaps (id, status, source_network, created_unix_ns, "
                         "updated_unix_ns, record) VALUES ($1, $2, $3, $4, $5, $6) "
                         "ON CONFLICT (id) DO NOTHING",
                         {stored.ID, std::string(StatusText(stored.Status)), stored.SourceNetwork,
                          Nanos(stored.CreatedAt), Nanos(stored.UpdatedAt), std::move(*text)});
  if (!r) return Prefixed(Seen(r.error()), "create " + stored.ID);
  (void)Seen({});
  if (r->affected() == 0) return core::New("swap_store: duplicate id " + stored.ID);
  swap->ID = stored.ID;
  swap->CreatedAt = stored.CreatedAt;
  swap->UpdatedAt = stored.UpdatedAt;
  swap->Status = stored.Status;
  return {};
}

core::Result<Swap> PgStore::Get(const core::Context& caller, std::string_view id) {
  if (core::Error err = caller.Err()) return core::Fail(err);
  if (HoldsNul(id)) return core::Fail(ErrSwapNotFound);
  Admission admission;
  if (core::Error down = Admit(admission)) {
    return core::Fail(Prefixed(down, "get " + std::string(id)));
  }
  std::optional<core::ScopedContext> bound;
  const core::Context& ctx = Bounded(caller, bound);
  auto conn = pool_.Acquire(ctx);
  if (!conn) return core::Fail(Prefixed(Seen(conn.error()), "get " + std::string(id)));
  auto r = (*conn)->Exec(ctx, "SELECT record::text FROM swaps WHERE id = $1", {std::string(id)});
  if (!r) return core::Fail(Prefixed(Seen(r.error()), "get " + std::string(id)));
  (void)Seen({});
  if (r->rows() == 0) return core::Fail(ErrSwapNotFound);
  return Decode(r->text(0, 0), id);
}

core::Result<std::vector<Swap>> PgStore::List(const core::Context& caller,
                                              const SwapFilter& filter) {
  if (core::Error err = caller.Err()) return core::Fail(err);
  Admission admission;
  if (core::Error down = Admit(admission)) return core::Fail(Prefixed(down, "list"));
  std::optional<core::ScopedContext> bound;
  const core::Context& ctx = Bounded(caller, bound);
  if (HoldsNul(filter.SourceNetwork)) return std::vector<Swap>{};
  // One statement per kind of filter, so that each is planned onto its index.
  std::string sql = "SELECT id, record::text FROM swaps";
  std::vector<std::optional<std::string>> params;
  if (filter.Status) {
    params.emplace_back(std::string(StatusText(*filter.Status)));
    sql += " WHERE status = $1";
  }
  if (!filter.SourceNetwork.empty()) {
    params.emplace_back(filter.SourceNetwork);
    sql += params.size() == 1 ? " WHERE" : " AND";
    sql += " source_network = $" + std::to_string(params.size());
  }
  sql += " ORDER BY created_unix_ns DESC, id";
  if (filter.Limit > 0) sql += " LIMIT " + std::to_string(filter.Limit);
  auto conn = pool_.Acquire(ctx);
  if (!conn) return core::Fail(Prefixed(Seen(conn.error()), "list"));
  auto r = (*conn)->Exec(ctx, sql, params);
  if (!r) return core::Fail(Prefixed(Seen(r.error()), "list"));
  (void)Seen({});
  std::vector<Swap> out;
  out.reserve(static_cast<size_t>(r->rows()));
  for (int i = 0; i < r->rows(); ++i) {
    auto s = Decode(r->text(i, 1), r->text(i, 0));
    if (!s) return core::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

core::Result<Swap> PgStore::Patch(const core::Context& ctx, std::string_view id,
                                  const SwapChange& change) {
  return PatchInTransaction(ctx, id, {}, [&](PgConn&, Swap& s) -> core::Error {
    change(s);
    return {};
  });
}

core::Result<Swap> PgStore::PatchInTransaction(const core::Context& caller,
                                               std::string_view id_view,
                                               const TransactionStep& before,
                                               const TransactionChange& change) {
  if (core::Error err = caller.Err()) return core::Fail(err);
  if (HoldsNul(id_view)) return core::Fail(ErrSwapNotFound);
  const std::string id(id_view);
  Admission admission;
  if (core::Error down = Admit(admission)) return core::Fail(Prefixed(down, "patch " + id));
  std::optional<core::ScopedContext> bound;
  const core::Context& ctx = Bounded(caller, bound);
  auto lease = pool_.Acquire(ctx);
  if (!lease) return core::Fail(Prefixed(Seen(lease.error()), "patch " + id));
  PgConn& conn = **lease;
  // Whatever way this call leaves the transaction (an error, a change that throws), it is rolled
  // back unless committed; a connection that cannot roll back is not reused.
  RollbackUnlessCommitted rollback(conn);
  // The server stops waiting for the row lock shortly after the context's deadline too, should
  // the cancellation sent at the deadline not reach it.
  std::string begin = "BEGIN";
  if (auto deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Context::Clock::now());
    if (left.count() <= 0) return core::Fail(core::DeadlineExceeded);
    // The server takes at most INT_MAX milliseconds; a farther deadline is none to it.
    const int64_t ms = left.count() + kServerTimeoutSlackMs;
    if (ms < std::numeric_limits<int32_t>::max()) {
      begin += "; SET LOCAL statement_timeout = " + std::to_string(ms);
    }
  }
  if (auto r = conn.Exec(ctx, begin); !r) {
    return core::Fail(Prefixed(Seen(r.error()), "patch " + id));
  }
  if (before) {
    if (core::Error err = before(conn)) return core::Fail(Prefixed(Seen(err), "patch " + id));
  }
  auto row = conn.Exec(ctx, "SELECT record::text FROM swaps WHERE id = $1 FOR UPDATE", {id});
  if (!row) return core::Fail(Prefixed(Seen(row.error()), "patch " + id));
  if (row->rows() == 0) return core::Fail(ErrSwapNotFound);
  auto next = Decode(row->text(0, 0), id);
  if (!next) return core::Fail(next.error());
  if (core::Error err = change(conn, *next)) return core::Fail(Prefixed(err, "patch " + id));
  next->ID = id;  // the key and the record's id never part
  {
    std::lock_guard lock(clock_mu_);
    next->UpdatedAt = opts_.clock();
  }
  auto text = Encode(*next);
  if (!text) return core::Fail(text.error());
  auto r = conn.Exec(ctx,
                     "UPDATE swaps SET status = $2, source_network = $3, created_unix_ns = $4, "
                     "updated_unix_ns = $5, record = $6 WHERE id = $1",
                     {id, std::string(StatusText(next->Status)), next->SourceNetwork,
                      Nanos(next->CreatedAt), Nanos(next->UpdatedAt), std::move(*text)});
  if (!r) return core::Fail(Prefixed(Seen(r.error()), "patch " + id));
  if (auto c = conn.Exec(ctx, "COMMIT"); !c) {
    return core::Fail(Prefixed(Seen(c.error()), "patch " + id));
  }
  (void)Seen({});
  rollback.Committed();
  return std::move(*next);
}

}  // namespace bridge
