#pragma once
// The PostgreSQL store's schema and its migrations.
//
// The schema's versions are numbered from 1; `schema_migrations` holds one row per applied
// version. At start-up every version this binary knows and the database lacks is applied, each in
// the same transaction as its row, while a transaction-scoped advisory lock keeps replicas that
// start together from migrating at once. A database whose schema is newer than this binary knows
// is refused and left untouched.
//
// Thread safety: plain functions; the database serialises concurrent callers.
#include "core/context.h"
#include "core/error.h"
#include "service/store/pg_conn.h"

namespace bridge {

// The newest schema version this binary knows.
int PgSchemaVersion();

// Creates or migrates the schema on `conn`; returns the version the database is at afterwards.
core::Result<int> MigratePgSchema(const core::Context& ctx, PgConn& conn);

}  // namespace bridge
