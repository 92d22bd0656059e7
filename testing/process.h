#pragma once
// Runs a program as a child process for process-level tests: arguments, environment, captured
// standard output and standard error, signals, and the exit status.
//
// Thread safety: a ChildProcess is used by one test thread. Output is collected by a reader
// thread per stream; `Stderr()`/`Stdout()` return snapshots.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testkit {

class ChildProcess {
 public:
  // Starts `program` with `args` (without the program name) and the current environment with
  // `env` entries added or replaced. Aborts the test process if the program cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);

  // Waits for the child to end, up to `limit` (a safety net, not a synchronisation: on expiry the
  // child is killed and -1 is returned). Returns the exit status, or 128 + signal number.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Blocks until standard error contains `needle` or the stream closes; true when found.
  bool WaitForStderr(const std::string& needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Blocks until a line of standard error satisfies `match` (called with the line, without its
  // newline, under the process's lock: it must not call back into the ChildProcess) or the stream
  // closes; true when found.
  bool WaitForStderrLine(const std::function<bool(std::string_view line)>& match,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void Reader(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;       // guarded by mu_
  std::string err_;       // guarded by mu_
  int open_streams_ = 2;  // guarded by mu_
  std::thread out_reader_, err_reader_;
};

}  // namespace testkit
