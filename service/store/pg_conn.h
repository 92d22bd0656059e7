#pragma once
// Connections to PostgreSQL through libpq, and the fixed-size pool the PostgreSQL store draws
// them from.
//
// Every statement honours the caller's context: the wait for an answer ends at the context's
// deadline or on its cancellation, and the statement is then cancelled on the server, so a
// request that gives up stops holding rows and locks. A connection whose answer never came back
// is closed instead of being reused.
//
// Thread safety: a `PgConn` belongs to one thread at a time (the pool hands it out exclusively);
// `PgPool` synchronises itself.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "service/store/pg_url.h"

struct pg_conn;
struct pg_result;

namespace bridge {

// One answer: the rows of a query (text format) or the outcome of a command.
class PgRows {
 public:
  PgRows() = default;
  explicit PgRows(pg_result* r);
  PgRows(PgRows&&) noexcept;
  PgRows& operator=(PgRows&&) noexcept;
  ~PgRows();

  int rows() const;
  // REQUIRES: row < rows() and the column exists.
  std::string_view text(int row, int col) const;
  bool null(int row, int col) const;
  // The number of rows an INSERT/UPDATE touched.
  int64_t affected() const;

 private:
  pg_result* r_ = nullptr;
};

class PgConn {
 public:
  // Connects within `ctx` (and libpq's own connect_timeout when the string sets one).
  static core::Result<std::unique_ptr<PgConn>> Connect(const core::Context& ctx,
                                                       const DatabaseURL& url);
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // Runs one statement with text parameters (nullopt is SQL NULL). A statement with no
  // parameters may hold several commands separated by ';' (their last answer is returned).
  core::Result<PgRows> Exec(const core::Context& ctx, std::string_view sql,
                            const std::vector<std::optional<std::string>>& params = {});

  // False once the connection is lost or left in a state it cannot be reused from.
  bool healthy() const;

 private:
  PgConn(pg_conn* c, const DatabaseURL& url);
  // Waits until the socket is ready for `events` or the context ends (then the context's error).
  core::Error WaitSocket(const core::Context& ctx, short events);
  core::Error Failure(std::string_view what) const;
  void CancelOnServer();

  pg_conn* c_;
  const DatabaseURL* url_;
  int wake_fd_ = -1;  // an eventfd the context's cancellation writes to
  bool broken_ = false;
};

// Rolls back the transaction open on `conn`, waiting at most a few seconds: a connection that
// cannot answer in time is left unhealthy (and so closed by the pool) instead of holding its
// caller.
core::Error RollBack(PgConn& conn);

// Rolls back the transaction open on a connection when it goes, unless Committed() was called:
// whatever way a caller leaves its transaction (an error, an exception), the pooled connection
// never goes back with it open.
class RollbackUnlessCommitted {
 public:
  explicit RollbackUnlessCommitted(PgConn& conn) : conn_(conn) {}
  RollbackUnlessCommitted(const RollbackUnlessCommitted&) = delete;
  RollbackUnlessCommitted& operator=(const RollbackUnlessCommitted&) = delete;
  ~RollbackUnlessCommitted() {
    if (!committed_) (void)RollBack(conn_);
  }
  // The transaction was committed: nothing to roll back.
  void Committed() { committed_ = true; }

 private:
  PgConn& conn_;
  bool committed_ = false;
};

// At most `size` connections, opened when first needed. A connection that failed is dropped and
// a fresh one opened for the next caller.
class PgPool {
 public:
  // REQUIRES: size >= 1; `url` outlives the pool.
  PgPool(const DatabaseURL& url, int size);

  // A connection for the caller alone; returned to the pool when the handle goes.
  class Lease {
   public:
    Lease(PgPool* pool, std::unique_ptr<PgConn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    PgConn& operator*() const { return *conn_; }
    PgConn* operator->() const { return conn_.get(); }

   private:
    PgPool* pool_;
    std::unique_ptr<PgConn> conn_;
  };

  // Waits (within `ctx`) for an idle connection or room to open one.
  core::Result<Lease> Acquire(const core::Context& ctx);

  // Closes every idle connection (those leased stay): after the server was found gone, the idle
  // ones are connections to a server that no longer knows them, and the next callers get fresh
  // ones instead of each meeting a dead one.
  void DropIdle();

 private:
  void Release(std::unique_ptr<PgConn> conn);

  const DatabaseURL& url_;
  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgConn>> idle_;  // guarded by mu_
  int open_ = 0;                               // guarded by mu_; idle and leased
};

}  // namespace bridge
