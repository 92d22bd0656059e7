#include "service/store/pg_store.h"

#include <cstdint>
#include <limits>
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

}  // namespace

PgStore::PgStore(DatabaseURL url, PgStoreOptions opts)
    : url_(std::move(url)), opts_(std::move(opts)), pool_(url_, opts_.pool_size) {}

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
  return store;
}

core::Error PgStore::Create(const core::Context& ctx, Swap* swap) {
  if (swap == nullptr) return core::New("swap_store: nil swap");
  if (core::Error err = ctx.Err()) return err;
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
  auto conn = pool_.Acquire(ctx);
  if (!conn) return Prefixed(conn.error(), "create " + stored.ID);
  auto r = (*conn)->Exec(ctx,
                         "INSERT INTO swaps (id, status, source_network, created_unix_ns, "
                         "updated_unix_ns, record) VALUES ($1, $2, $3, $4, $5, $6) "
                         "ON CONFLICT (id) DO NOTHING",
                         {stored.ID, std::string(StatusText(stored.Status)), stored.SourceNetwork,
                          Nanos(stored.CreatedAt), Nanos(stored.UpdatedAt), std::move(*text)});
  if (!r) return Prefixed(r.error(), "create " + stored.ID);
  if (r->affected() == 0) return core::New("swap_store: duplicate id " + stored.ID);
  swap->ID = stored.ID;
  swap->CreatedAt = stored.CreatedAt;
  swap->UpdatedAt = stored.UpdatedAt;
  swap->Status = stored.Status;
  return {};
}

core::Result<Swap> PgStore::Get(const core::Context& ctx, std::string_view id) {
  if (core::Error err = ctx.Err()) return core::Fail(err);
  if (HoldsNul(id)) return core::Fail(ErrSwapNotFound);
  auto conn = pool_.Acquire(ctx);
  if (!conn) return core::Fail(Prefixed(conn.error(), "get " + std::string(id)));
  auto r = (*conn)->Exec(ctx, "SELECT record::text FROM swaps WHERE id = $1", {std::string(id)});
  if (!r) return core::Fail(Prefixed(r.error(), "get " + std::string(id)));
  if (r->rows() == 0) return core::Fail(ErrSwapNotFound);
  return Decode(r->text(0, 0), id);
}

core::Result<std::vector<Swap>> PgStore::List(const core::Context& ctx, const SwapFilter& filter) {
  if (core::Error err = ctx.Err()) return core::Fail(err);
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
  if (!conn) return core::Fail(Prefixed(conn.error(), "list"));
  auto r = (*conn)->Exec(ctx, sql, params);
  if (!r) return core::Fail(Prefixed(r.error(), "list"));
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

core::Result<Swap> PgStore::PatchInTransaction(const core::Context& ctx, std::string_view id_view,
                                               const TransactionStep& before,
                                               const TransactionChange& change) {
  if (core::Error err = ctx.Err()) return core::Fail(err);
  if (HoldsNul(id_view)) return core::Fail(ErrSwapNotFound);
  const std::string id(id_view);
  auto lease = pool_.Acquire(ctx);
  if (!lease) return core::Fail(Prefixed(lease.error(), "patch " + id));
  PgConn& conn = **lease;
  // Whatever way this call leaves the transaction (an error, a change that throws), it is rolled
  // back unless committed; a connection that cannot roll back is not reused.
  struct Rollback {
    PgConn& conn;
    bool done = false;
    ~Rollback() {
      if (!done) (void)RollBack(conn);
    }
  } rollback{conn};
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
  if (auto r = conn.Exec(ctx, begin); !r) return core::Fail(Prefixed(r.error(), "patch " + id));
  if (before) {
    if (core::Error err = before(conn)) return core::Fail(Prefixed(err, "patch " + id));
  }
  auto row = conn.Exec(ctx, "SELECT record::text FROM swaps WHERE id = $1 FOR UPDATE", {id});
  if (!row) return core::Fail(Prefixed(row.error(), "patch " + id));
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
  if (!r) return core::Fail(Prefixed(r.error(), "patch " + id));
  if (auto c = conn.Exec(ctx, "COMMIT"); !c) return core::Fail(Prefixed(c.error(), "patch " + id));
  rollback.done = true;
  return std::move(*next);
}

}  // namespace bridge
