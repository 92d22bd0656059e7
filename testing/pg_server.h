#pragma once
// A throw-away PostgreSQL server for tests: `initdb` into a temporary folder, `pg_ctl` started on
// a Unix socket in that folder (no TCP port), password authentication for one user, stopped and
// removed when the object goes.
//
// When BRIDGE_TEST_DATABASE_URL is set (scripts/test starts one server for the whole run), that
// server is used instead. The server programs are looked for in PG_BIN, then in
// `pg_config --bindir`, then under /usr/lib/postgresql/<version>/bin. A test process that runs as
// root starts the server as the `postgres` user (the server refuses to run as root).
//
// Thread safety: one owner. `Shared()` may be called from any thread.
#include <string>

namespace testkit {

class PgServer {
 public:
  // The user and password of the servers this class starts.
  static constexpr const char* kUser = "bridge";
  static constexpr const char* kPassword = "s3cret-Test-pw";

  // Starts a server (or, with `use_environment`, takes the one BRIDGE_TEST_DATABASE_URL names);
  // on failure ok() is false and error() says why. A test server does not sync its files; a
  // `durable` one does (for benchmarks of durable writes).
  explicit PgServer(bool use_environment = true, bool durable = false);
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  ~PgServer();

  // One server for the whole test process, started at the first call (or the one named by
  // BRIDGE_TEST_DATABASE_URL), stopped at exit.
  static PgServer& Shared();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // True when the failure is that no server programs are installed (tests then skip).
  bool absent() const { return absent_; }

  // The password of the server's user (also of a server named by BRIDGE_TEST_DATABASE_URL).
  std::string password() const;

  // Stops the server at once (as a crash would) and starts it again on the same data; each
  // returns "" or why it failed. Only for a server started here.
  std::string Stop();
  std::string Start();

  // A connection string for database `db` on this server ("" is the server's own "postgres").
  std::string URL(const std::string& db = "") const;
  // The same with `password` in place of the right one.
  std::string URLWithPassword(const std::string& password, const std::string& db = "") const;

  // Creates a fresh, empty database and returns its connection string. On failure returns "" and
  // sets *why.
  std::string NewDatabase(std::string* why);

 private:
  std::string base_url_;  // from the environment; empty when started here
  std::string dir_;       // the temporary folder (data in dir_/data, the socket in dir_)
  std::string bin_;
  std::string error_;
  bool absent_ = false;
  bool started_ = false;
  bool durable_ = false;
  int databases_ = 0;
};

}  // namespace testkit
