#include "service/store/pg_conn.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "service/store/swap_store.h"

namespace bridge {
namespace {

// How long a cancelled statement's answer is awaited before the connection is given up.
constexpr std::chrono::seconds kCancelGrace{5};

// libpq's message on one line: the lines of a multi-line message (a hint after a newline and a
// tab) joined by a space, the trailing newline dropped.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n') {
      out += s[i];
      continue;
    }
    out += ' ';
    while (i + 1 < s.size() && (s[i + 1] == '\t' || s[i + 1] == ' ')) ++i;
  }
  return out;
}

// An error of the connection itself (the server is gone, unreachable or refuses to serve):
// marked so that callers can tell an outage from a refused statement.
core::Error Unavailable(std::string text) {
  return core::Error::Wrapping(std::move(text), ErrStoreUnavailable);
}

// Server answers that say the server cannot serve now rather than that the statement is wrong:
// connection exceptions (class 08), a shutdown or crash recovery in progress (57P01..57P03),
// too many connections (53300).
bool ServerUnavailable(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "53300";
}

}  // namespace

// ---- PgRows ----

PgRows::PgRows(pg_result* r) : r_(r) {}
PgRows::PgRows(PgRows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
PgRows& PgRows::operator=(PgRows&& o) noexcept {
  if (this != &o) {
    if (r_ != nullptr) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}
PgRows::~PgRows() {
  if (r_ != nullptr) PQclear(r_);
}
int PgRows::rows() const { return r_ == nullptr ? 0 : PQntuples(r_); }
std::string_view PgRows::text(int row, int col) const {
  return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}
bool PgRows::null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
int64_t PgRows::affected() const {
  const char* n = r_ == nullptr ? "" : PQcmdTuples(r_);
  return *n == '\0' ? 0 : std::stoll(n);
}

// ---- PgConn ----

PgConn::PgConn(pg_conn* c, const DatabaseURL& url)
    : c_(c), url_(&url), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PgConn::~PgConn() {
  if (c_ != nullptr) PQfinish(c_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool PgConn::healthy() const {
  return !broken_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
}

core::Error PgConn::Failure(std::string_view what) const {
  std::string why = Trimmed(PQerrorMessage(c_));
  if (why.empty()) why = "connection lost";
  return Unavailable("postgres: " + std::string(what) + ": " + ScrubSecrets(why, url_->secrets));
}

core::Error PgConn::WaitSocket(const core::Context& ctx, short events) {
  for (;;) {
    if (core::Error err = ctx.Err()) return err;
    int timeout_ms = -1;
    if (auto deadline = ctx.Deadline()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Context::Clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    }
    pollfd fds[2] = {{PQsocket(c_), events, 0}, {wake_fd_, POLLIN, 0}};
    if (fds[0].fd < 0) return Unavailable("postgres: connection lost");
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::New("postgres: poll failed");
    }
    if (fds[0].revents != 0) return {};
    // A wake-up or the deadline: the loop's first line tells which (a stale wake-up goes on).
    if (fds[1].revents != 0) {
      uint64_t drained;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    }
  }
}

core::Result<std::unique_ptr<PgConn>> PgConn::Connect(const core::Context& ctx,
                                                      const DatabaseURL& url) {
  // Defaults that the connection string overrides: the service's name in the server's views, and
  // keepalives that find a server gone silent within about a minute instead of the system's two
  // hours.
  const char* keys[] = {"fallback_application_name", "keepalives_idle", "keepalives_interval",
                        "keepalives_count",          "dbname",          nullptr};
  const char* values[] = {"bridge", "30", "10", "3", url.conninfo.c_str(), nullptr};
  pg_conn* c = PQconnectStartParams(keys, values, /*expand_dbname=*/1);
  if (c == nullptr) return core::Fail(core::New("postgres: connect: out of memory"));
  std::unique_ptr<PgConn> conn(new PgConn(c, url));
  if (conn->wake_fd_ < 0) return core::Fail(core::New("postgres: connect: no eventfd"));
  if (PQstatus(c) == CONNECTION_BAD) {
    return core::Fail(conn->Failure("connect to " + url.described));
  }
  // The server's notices ("relation … already exists, skipping") are not for the service's log.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  const uint64_t cb = ctx.OnCancel([fd = conn->wake_fd_] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  core::Error err;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      err = conn->Failure("connect to " + url.described);
      break;
    }
    if ((err = conn->WaitSocket(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT))) break;
    st = PQconnectPoll(c);
  }
  ctx.RemoveCallback(cb);
  if (err) return core::Fail(err);
  if (PQsetnonblocking(c, 1) != 0) return core::Fail(conn->Failure("connect"));
  return conn;
}

void PgConn::CancelOnServer() {
  PGcancel* cancel = PQgetCancel(c_);
  if (cancel == nullptr) return;
  char buf[256];
  (void)PQcancel(cancel, buf, sizeof buf);
  PQfreeCancel(cancel);
}

core::Result<PgRows> PgConn::Exec(const core::Context& ctx, std::string_view sql_view,
                                  const std::vector<std::optional<std::string>>& params) {
  if (broken_) return core::Fail(Unavailable("postgres: connection unusable"));
  if (core::Error err = ctx.Err()) return core::Fail(err);
  uint64_t drained;
  (void)!::read(wake_fd_, &drained, sizeof drained);  // a stale wake-up of an earlier call
  const std::string sql(sql_view);
  int sent;
  if (params.empty()) {
    sent = PQsendQuery(c_, sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    sent = PQsendQueryParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  }
  if (sent == 0) {
    broken_ = PQstatus(c_) != CONNECTION_OK;
    return core::Fail(Failure("send"));
  }
  const uint64_t cb = ctx.OnCancel([fd = wake_fd_] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  struct Unregister {
    const core::Context& ctx;
    uint64_t id;
    ~Unregister() { ctx.RemoveCallback(id); }
  } unregister{ctx, cb};

  // Reads every answer of the statement, waiting within `wait_ctx`. Returns the context's error
  // when it ended first, else the first failed answer's error or the last answer.
  PgRows last;
  core::Error failed;
  bool cancelled_on_server = false;
  auto read_all = [&](const core::Context& wait_ctx) -> core::Error {
    for (;;) {
      int flushed;
      while ((flushed = PQflush(c_)) == 1) {
        if (core::Error err = WaitSocket(wait_ctx, POLLIN | POLLOUT)) return err;
        if (PQconsumeInput(c_) == 0) return Failure("read");
      }
      if (flushed < 0) return Failure("write");
      while (PQisBusy(c_) != 0) {
        if (core::Error err = WaitSocket(wait_ctx, POLLIN)) return err;
        if (PQconsumeInput(c_) == 0) return Failure("read");
      }
      pg_result* r = PQgetResult(c_);
      if (r == nullptr) return {};
      PgRows rows(r);
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
        last = std::move(rows);
      } else if (!failed) {
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        std::string why = Trimmed(PQresultErrorMessage(r));
        if (state != nullptr && std::string_view(state) == "57014") {
          why = "statement cancelled";
          cancelled_on_server = true;
        }
        why = "postgres: " + ScrubSecrets(std::move(why), url_->secrets);
        // A connection lost mid-answer comes back as a failed answer without a state.
        const bool lost = PQstatus(c_) != CONNECTION_OK;
        failed = lost || (state != nullptr && ServerUnavailable(state))
                     ? Unavailable(std::move(why))
                     : core::New(std::move(why));
      }
    }
  };
  core::Error err = read_all(ctx);
  if (err && (err == core::Canceled || err == core::DeadlineExceeded)) {
    // The caller gave up: stop the statement on the server and read its answer, so that the
    // connection can serve the next caller; one that does not answer in time is closed.
    CancelOnServer();
    core::ScopedContext grace(core::WithTimeout(core::Context::Background(), kCancelGrace));
    if (read_all(grace.ctx())) broken_ = true;
    return core::Fail(err);
  }
  if (err) {
    broken_ = true;
    return core::Fail(err);
  }
  if (failed) {
    // The server's own statement timeout (set from the same deadline) may answer first.
    if (core::Error ended = ctx.Err(); ended && cancelled_on_server) return core::Fail(ended);
    return core::Fail(failed);
  }
  return last;
}

core::Error RollBack(PgConn& conn) {
  core::ScopedContext bounded(core::WithTimeout(core::Context::Background(), kCancelGrace));
  auto r = conn.Exec(bounded.ctx(), "ROLLBACK");
  return r ? core::Error() : r.error();
}

// ---- PgPool ----

PgPool::PgPool(const DatabaseURL& url, int size) : url_(url), size_(std::max(size, 1)) {}

PgPool::Lease::~Lease() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->Release(std::move(conn_));
}

void PgPool::Release(std::unique_ptr<PgConn> conn) {
  std::unique_ptr<PgConn> dropped;
  {
    std::lock_guard lock(mu_);
    if (conn->healthy()) {
      idle_.push_back(std::move(conn));
    } else {
      dropped = std::move(conn);  // closed outside the lock
      --open_;
    }
  }
  cv_.notify_one();
}

void PgPool::DropIdle() {
  std::vector<std::unique_ptr<PgConn>> dropped;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    dropped.swap(idle_);
    open_ -= static_cast<int>(dropped.size());
  }
  cv_.notify_all();
}

core::Result<PgPool::Lease> PgPool::Acquire(const core::Context& ctx) {
  // Registered before the lock is taken: an already cancelled context runs it at once.
  const uint64_t cb = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  struct Unregister {
    const core::Context& ctx;
    uint64_t id;
    std::unique_lock<std::mutex>& lock;
    ~Unregister() {
      if (lock.owns_lock()) lock.unlock();
      ctx.RemoveCallback(id);
    }
  } unregister{ctx, cb, lock};
  for (;;) {
    if (core::Error err = ctx.Err()) return core::Fail(err);
    if (!idle_.empty()) {
      std::unique_ptr<PgConn> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_ < size_) break;
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  ++open_;
  lock.unlock();
  auto conn = PgConn::Connect(ctx, url_);
  if (!conn) {
    {
      std::lock_guard l(mu_);
      --open_;
    }
    cv_.notify_one();
    return core::Fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

}  // namespace bridge
