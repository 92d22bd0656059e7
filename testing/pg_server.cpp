/*
 * Runs PostgreSQL's own programs as child processes to build a private cluster, or takes a
 * connection string from the environment, and derives the connection strings tests use. The
 * constructor finds the programs, prepares a temporary folder, runs initdb and calls Start; the
 * first step that fails leaves its text in error_ and ends construction. Start sets started_ and
 * Stop clears it, and the destructor goes through Stop before it deletes the folder. With a server
 * from the environment, bin_ and dir_ stay empty, so Start refuses, Stop does nothing and no
 * folder is removed.
 */
#include "testing/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace testkit {
namespace {

namespace fs = std::filesystem;

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The folder holding initdb, pg_ctl and postgres, or "".
std::string FindServerBin() {
  std::vector<std::string> candidates;
  if (const char* env = ::getenv("PG_BIN"); env != nullptr && *env != '\0') {
    candidates.emplace_back(env);
  }
  if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r"); p != nullptr) {
    char buf[512] = {};
    if (::fgets(buf, sizeof buf, p) != nullptr) {
      std::string dir = buf;
      while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
      candidates.push_back(dir);
    }
    ::pclose(p);
  }
  // With an error_code, a missing folder gives an end iterator instead of an exception, so the
  // loop adds nothing.
  std::error_code ec;
  std::vector<std::string> versions;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    versions.push_back((e.path() / "bin").string());
  }
  // Sorting the reversed range leaves the list in descending text order, so .../16/bin is tried
  // before .../15/bin.
  std::sort(versions.rbegin(), versions.rend());
  candidates.insert(candidates.end(), versions.begin(), versions.end());
  // A folder must hold all three programs: one with only client tools is passed over and the next
  // candidate is tried.
  for (const std::string& dir : candidates) {
    if (IsExecutable(dir + "/initdb") && IsExecutable(dir + "/pg_ctl") &&
        IsExecutable(dir + "/postgres")) {
      return dir;
    }
  }
  return "";
}

// Runs `args` to completion with its output in `log`, as `user` when given (uid, gid). Returns
// the exit status (or -1).
int Run(const std::vector<std::string>& args, const std::string& log, const passwd* user) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The user first, so that the log belongs to whoever runs the program.
    if (user != nullptr) {
      // The group must change first, because after setuid the process has lost the right to change
      // it. Failures leave through _exit, which skips exit handlers copied from the test process,
      // such as the one Shared registers to delete its server.
      if (::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0) ::_exit(126);
    }
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // A program that asks for input reads end of file instead of waiting on the terminal.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program killed by a signal has no exit status and gives -1, so callers comparing with 0 see
  // a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The last 2000 bytes of a log for an error text: of 5000 bytes, those from offset 3000 on. A file
// that cannot be opened gives "".
std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Runs one statement on `url`; "" on success, else the error text.
std::string ExecOn(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string why;
  // A failed connect still returns an object that holds the error text, so PQfinish runs on both
  // paths.
  if (PQstatus(c) != CONNECTION_OK) {
    why = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) why = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return why;
}

}  // namespace

PgServer::PgServer(bool use_environment, bool durable) : durable_(durable) {
  if (const char* env = ::getenv("BRIDGE_TEST_DATABASE_URL");
      use_environment && env != nullptr && *env != '\0') {
    base_url_ = env;
    return;
  }
  bin_ = FindServerBin();
  if (bin_.empty()) {
    absent_ = true;
    error_ =
        "no PostgreSQL server programs (initdb, pg_ctl, postgres) found in PG_BIN, "
        "`pg_config --bindir` or /usr/lib/postgresql/*/bin; scripts/bootstrap installs them";
    return;
  }
  // A short path: the socket's full name must fit in 107 bytes.
  std::string tmpl = "/tmp/pgtest-XXXXXX";
  // mkdtemp writes the chosen name into tmpl itself. dir_ is set only after it succeeds, so the
  // destructor never removes a folder that was not created here.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  const passwd* user = nullptr;
  if (::geteuid() == 0) {
    user = ::getpwnam("postgres");
    if (user == nullptr) {
      error_ = "running as root and no `postgres` user to run the server as";
      return;
    }
    // mkdtemp creates the folder for its owner alone, here root, so the server's user could not
    // enter it without this.
    if (::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      error_ = "chown " + dir_ + " failed";
      return;
    }
  }
  const std::string pwfile = dir_ + "/pw", log = dir_ + "/run.log", data = dir_ + "/data";
  const std::string server_log = dir_ + "/server.log";
  {
    // The unnamed stream is closed at the end of this statement, so the password is on file before
    // initdb reads it.
    std::ofstream(pwfile) << kPassword << "\n";
    if (user != nullptr && ::chown(pwfile.c_str(), user->pw_uid, user->pw_gid) != 0) {
      error_ = "chown " + pwfile + " failed";
      return;
    }
  }
  // The C locale makes text sort the same way on every machine. Skipping the sync only saves time,
  // since the cluster is discarded after the tests.
  if (Run({bin_ + "/initdb", "-D", data, "-U", kUser, "--pwfile=" + pwfile, "-A", "scram-sha-256",
           "-E", "UTF8", "--locale=C", "--no-sync"},
          log, user) != 0) {
    error_ = "initdb failed:\n" + Tail(log);
    return;
  }
  ::unlink(pwfile.c_str());
  // A host that is a folder makes libpq use the Unix socket in it. The port then only forms the
  // socket's file name, .s.PGSQL.5432, so servers in different folders can share the number.
  base_url_ = std::string("postgresql://") + kUser + ":" + kPassword + "@/postgres?host=" + dir_ +
              "&port=5432";
  error_ = Start();
}

std::string PgServer::Start() {
  if (bin_.empty()) return "this server was not started here";
  const passwd* user = ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr;
  const std::string log = dir_ + "/run.log", server_log = dir_ + "/server.log";
  // pg_ctl receives these options as one argument and passes them through a shell, which is why
  // the values carry their own quotes.
  const std::string opts = "-c listen_addresses='' -c unix_socket_directories='" + dir_ +
                           "' -p 5432" + (durable_ ? "" : " -c fsync=off");
  // With -w, pg_ctl returns only once the server is ready or 60 seconds have passed, so callers
  // may connect as soon as Start returns "".
  if (Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", server_log, "-o", opts, "-w", "-t", "60",
           "start"},
          log, user) != 0) {
    return "pg_ctl start failed:\n" + Tail(log) + Tail(server_log);
  }
  started_ = true;
  return "";
}

std::string PgServer::Stop() {
  if (!started_) return "";
  const passwd* user = ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr;
  const std::string log = dir_ + "/run.log";
  // Immediate mode skips the shutdown checkpoint, so the next Start has to recover from the
  // write-ahead log. If stopping fails, started_ stays true and the destructor tries once more.
  if (Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, log, user) !=
      0) {
    return "pg_ctl stop failed:\n" + Tail(log);
  }
  started_ = false;
  return "";
}

PgServer::~PgServer() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

PgServer& PgServer::Shared() {
  // The language runs this initializer once, even when several threads make the first call
  // together; the others wait for it.
  static PgServer* server = [] {
    auto* s = new PgServer();
    std::atexit([] { delete server; });
    return s;
  }();
  return *server;
}

std::string PgServer::password() const {
  std::string out;
  char* err = nullptr;
  // libpq parses both the URI and the keyword form and undoes percent-encoding. On a parse error
  // it returns null, the loop is skipped and the result is "".
  PQconninfoOption* opts = PQconninfoParse(base_url_.c_str(), &err);
  PQfreemem(err);
  for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) out = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

std::string PgServer::URL(const std::string& db) const {
  if (db.empty()) return base_url_;
  // Both forms name the database once more at the end, which wins.
  const bool uri = base_url_.find("://") != std::string::npos;
  // A URI that already has a query, like the one built in the constructor, gets "&dbname=t1"; one
  // without gets "?dbname=t1".
  if (uri)
    return base_url_ + (base_url_.find('?') == std::string::npos ? "?" : "&") + "dbname=" + db;
  return base_url_ + " dbname=" + db;
}

std::string PgServer::URLWithPassword(const std::string& password, const std::string& db) const {
  const bool uri = base_url_.find("://") != std::string::npos;
  std::string url = URL(db);
  // The appended password comes after the one in the base string and overrides it. It is inserted
  // as given, without escaping.
  return url + (uri ? "&password=" : " password=") + password;
}

std::string PgServer::NewDatabase(std::string* why) {
  // The process id keeps names apart between test processes sharing one server, the counter within
  // a process: process 4211 creates t4211_0, then t4211_1. Such names need no quoting in SQL.
  static std::atomic<int> counter{0};
  const std::string db =
      "t" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
  ++databases_;
  std::string err = ExecOn(URL(), "CREATE DATABASE " + db);
  if (!err.empty()) {
    *why = "CREATE DATABASE " + db + ": " + err;
    return "";
  }
  return URL(db);
}

}  // namespace testkit
