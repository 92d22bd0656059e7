/*
 * Starts a program with its output and error streams on pipes and drains each pipe from its own
 * thread, so the child does not stall on a full pipe. The readers append under mu_ and notify cv_,
 * on which the standard error waits sleep; each lowers open_streams_ at its end, and at zero those
 * waits give up. Wait reaps the child once, keeps the result in status_ and joins the readers, so
 * the captured text is complete when it returns.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testkit {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold a
  // write end open and delay end of file. The copies made on 1 and 2 below do not carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Only the first '=' separates, so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is full, since growing it would move the strings. The
  // same holds for argv below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the caller's blocked signals; the empty mask lets those sent by Signal reach
  // it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::abort();
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends, or the readers would never see end of file and joining
  // them would hang.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_reader_ = std::thread([this, fd = out_pipe[0]] { Reader(fd, &out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { Reader(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  // Without a status the child has not been reaped, so it is killed and Wait collects it, leaving
  // no zombie.
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  --open_streams_;
  cv_.notify_all();
}

void ChildProcess::Signal(int sig) { kill(pid_, sig); }

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  int st = 0;
  // A pidfd becomes readable when the child ends, so the wait needs no polling loop.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    close(pidfd);
    if (r == 0) kill(pid_, SIGKILL);
  }
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGTERM, signal 15, gives 143.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return *status_;
}

bool ChildProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The wait also ends when both streams have closed, so the text is searched again to tell a
  // match from a closed stream.
  return cv_.wait_for(lock, limit, [&] {
    return err_.find(needle) != std::string::npos || open_streams_ == 0;
  }) && err_.find(needle) != std::string::npos;
}

bool ChildProcess::WaitForStderrLine(const std::function<bool(std::string_view line)>& match,
                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  size_t scanned = 0;  // complete lines before this offset have been looked at
  // Continues at `scanned`, so a wake-up does not repeat lines already rejected. With "ab\ncd" it
  // tests "ab", moves to offset 3 and leaves "cd" until its newline arrives.
  auto found = [&] {
    for (size_t end; (end = err_.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
      if (match(std::string_view(err_).substr(scanned, end - scanned))) return true;
    }
    return false;
  };
  bool hit = false;
  cv_.wait_for(lock, limit, [&] { return (hit = found()) || open_streams_ == 0; });
  return hit || found();
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace testkit
