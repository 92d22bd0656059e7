#include "service/store/pg_schema.h"

#include <array>
#include <charconv>
#include <string>
#include <string_view>

namespace bridge {
namespace {

struct Migration {
  int version;
  std::string_view description;
  std::string_view sql;
};

// Never edit a migration once released: add the next version instead.
//
// Version 1: the swaps. The columns the queries filter and order by sit beside the whole record
// (its JSON form). Times are Unix nanoseconds, so that the order of swaps created within one
// microsecond is kept; ties are broken by id. Each index serves one listing, newest first.
constexpr std::array kMigrations = {
    Migration{1, "swaps", R"sql(
CREATE TABLE swaps (
  id              text   PRIMARY KEY,
  status          text   NOT NULL,
  source_network  text   NOT NULL,
  created_unix_ns bigint NOT NULL,
  updated_unix_ns bigint NOT NULL,
  record          jsonb  NOT NULL
);
CREATE INDEX swaps_newest ON swaps (created_unix_ns DESC, id);
CREATE INDEX swaps_by_status ON swaps (status, created_unix_ns DESC, id);
CREATE INDEX swaps_by_source_network ON swaps (source_network, created_unix_ns DESC, id);
)sql"},
    // Version 2: what replicas share besides the swaps. `payout_senders` holds one row per payout
    // sender (network and address), locked while one of its nonces is reserved, so reservations
    // of one sender are serialised across processes; `payout_nonces` holds the nonce each swap
    // reserved (the swap's record stays the truth: a row counts only while the record agrees).
    // `release_wallets` holds the release wallet of each destination network.
    Migration{2, "payout nonces and release wallets", R"sql(
CREATE TABLE payout_senders (
  sender_key text PRIMARY KEY
);
CREATE TABLE payout_nonces (
  swap_id    text           PRIMARY KEY,
  sender_key text           NOT NULL,
  nonce      numeric(20, 0) NOT NULL
);
CREATE INDEX payout_nonces_by_sender ON payout_nonces (sender_key, nonce);
CREATE TABLE release_wallets (
  network      text        PRIMARY KEY,
  name         text        NOT NULL,
  address      text        NOT NULL,
  address_type text        NOT NULL,
  created_at   timestamptz NOT NULL DEFAULT now()
);
)sql"},
};

// The advisory lock key that serialises migrations ("bridgemg" in ASCII).
constexpr std::string_view kLockKey = "7089075148232026983";

}  // namespace

int PgSchemaVersion() { return kMigrations.back().version; }

core::Result<int> MigratePgSchema(const core::Context& ctx, PgConn& conn) {
  auto fail = [&](core::Error err) -> core::Result<int> {
    (void)RollBack(conn);
    return core::Fail(core::Wrap(err, "database schema: "));
  };
  if (auto r = conn.Exec(
          ctx, std::string("BEGIN; SELECT pg_advisory_xact_lock(") + std::string(kLockKey) + ")");
      !r) {
    return fail(r.error());
  }
  if (auto r = conn.Exec(ctx, R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
  version     integer     PRIMARY KEY,
  description text        NOT NULL,
  applied_at  timestamptz NOT NULL DEFAULT now()
))sql");
      !r) {
    return fail(r.error());
  }
  auto current = conn.Exec(ctx, "SELECT coalesce(max(version), 0) FROM schema_migrations");
  if (!current) return fail(current.error());
  int version = 0;
  const std::string_view text = current->text(0, 0);
  std::from_chars(text.data(), text.data() + text.size(), version);
  if (version > PgSchemaVersion()) {
    return fail(core::New("the database is at version " + std::to_string(version) +
                          ", newer than this binary knows (" + std::to_string(PgSchemaVersion()) +
                          "); run a newer binary"));
  }
  for (const Migration& m : kMigrations) {
    if (m.version <= version) continue;
    if (auto r = conn.Exec(ctx, m.sql); !r) {
      return fail(core::Wrap(r.error(), "migration " + std::to_string(m.version) + ": "));
    }
    if (auto r =
            conn.Exec(ctx, "INSERT INTO schema_migrations (version, description) VALUES ($1, $2)",
                      {std::to_string(m.version), std::string(m.description)});
        !r) {
      return fail(r.error());
    }
    version = m.version;
  }
  if (auto r = conn.Exec(ctx, "COMMIT"); !r) return fail(r.error());
  return version;
}

}  // namespace bridge
