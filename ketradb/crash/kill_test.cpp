// Crash safety under SIGKILL: a writer process (crash_child_main.cpp) commits transactions of
// several streams at once with SyncWrites on and reports each acknowledged one; the test kills it
// at seeded random moments — after a chosen number of acknowledgements, at the start of a chosen
// workload phase, during the open (the recovery of the previous kill), during the check that
// follows it, or during a close — and starts it again. Each run first checks what the previous one
// left: the open must succeed, every acknowledged transaction must be whole and nothing may be
// there in part.
//
// KETRADB_CRASH_FULL=1 runs 60 kills instead of 10; KETRADB_CRASH_SEED=<n> picks another seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ketradb/crash/workload.h"
#include "testing/temp_dir.h"

namespace ketradb::crashtest {
namespace {

// The writer as a child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      Kill();
      (void)Wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line, or none at the end of the stream. The wait is bounded only as a safety net
  // against a hung child (it then counts as the end, and the test fails on what it missed).
  std::optional<std::string> Line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 120000);
      if (ready == 0) {
        ADD_FAILURE() << "the writer printed nothing for two minutes";
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void Kill() { ::kill(pid_, SIGKILL); }

  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Where a run is killed.
struct KillPlan {
  enum Kind { kDuringOpen, kDuringCheck, kAtAcks, kAtPhase, kDuringClose } kind = kAtAcks;
  uint64_t acks = 0;        // kAtAcks: after this many acknowledgements of the run
  Phase phase{};            // kAtPhase: at the start of the next phase of this kind ...
  uint64_t extraAcks = 0;   // ... and this many acknowledgements later
  uint64_t closeAfter = 0;  // kDuringClose: the run closes after this many commits

  std::string String() const {
    switch (kind) {
      case kDuringOpen:
        return "during the open";
      case kDuringCheck:
        return "during the check after the open";
      case kAtAcks:
        return "after " + std::to_string(acks) + " acknowledgements";
      case kAtPhase:
        return std::string("at the ") + PhaseName(phase) + " phase + " + std::to_string(extraAcks) +
               " acknowledgements";
      case kDuringClose:
        return "during the close after " + std::to_string(closeAfter) + " commits";
    }
    return "?";
  }
};

KillPlan ChoosePlan(std::mt19937_64& rng) {
  KillPlan p;
  const uint64_t pick = rng() % 10;
  if (pick == 0) {
    p.kind = KillPlan::kDuringOpen;
  } else if (pick == 1) {
    p.kind = KillPlan::kDuringCheck;
  } else if (pick == 2) {
    p.kind = KillPlan::kDuringClose;
    p.closeAfter = 10 + rng() % 80;
  } else if (pick <= 4) {
    p.kind = KillPlan::kAtPhase;
    p.phase = static_cast<Phase>(rng() % 3);
    p.extraAcks = rng() % 6;
  } else {
    p.kind = KillPlan::kAtAcks;
    p.acks = 1 + rng() % 500;
  }
  return p;
}

TEST(CrashTest, SigkillNeverLosesAnAcknowledgedCommitNorShowsAPartialOne) {
  const bool full = EnvNumber("KETRADB_CRASH_FULL", 0) != 0;
  const int kills = full ? 60 : 10;
  const uint64_t seed = EnvNumber("KETRADB_CRASH_SEED", 20261221);
  SCOPED_TRACE("KETRADB_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  testkit::TempDir dir("ketradb-crash");

  // Per stream, the transactions known to be whole: all acknowledged ones and all a check saw.
  std::vector<uint64_t> known(kStreams, 0);
  auto checkPrefixes = [&known](const std::vector<uint64_t>& p, const std::string& when) {
    ASSERT_EQ(p.size(), known.size());
    for (size_t s = 0; s < p.size(); ++s) {
      EXPECT_GE(p[s], known[s]) << when << ", stream " << s
                                << ": an acknowledged or already seen transaction is gone";
      EXPECT_LE(p[s], known[s] + 1)
          << when << ", stream " << s << ": more than the one unacknowledged commit is there";
      known[s] = std::max(known[s], p[s]);
    }
  };

  int killed = 0;
  for (int run = 0; killed < kills; ++run) {
    const KillPlan plan = ChoosePlan(rng);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed " + plan.String());
    Child child({KETRADB_CRASH_CHILD, dir.path(), std::to_string(seed),
                 std::to_string(plan.kind == KillPlan::kDuringClose ? plan.closeAfter : 0)});
    uint64_t acks = 0;
    std::optional<uint64_t> phaseSeenAt;  // acks when the chosen phase began
    bool sentKill = false;
    while (auto line = child.Line()) {
      bool kill = false;
      if (*line == "opening") {
        kill = plan.kind == KillPlan::kDuringOpen;
      } else if (*line == "open") {
        kill = plan.kind == KillPlan::kDuringCheck;
      } else if (StartsWith(*line, "ready ")) {
        std::vector<uint64_t> p;
        std::istringstream in(line->substr(6));
        for (uint64_t v; in >> v;) p.push_back(v);
        checkPrefixes(p, "after the open");
        if (run == 0) {
          // The writer holds the directory: another process cannot open it.
          auto second = DB::Open(CrashOptions(dir.path()));
          ASSERT_FALSE(second.has_value());
          EXPECT_TRUE(second.error().Message().starts_with(
              "Cannot acquire directory lock on \"" + dir.path() +
              "\".  Another process is using this ketradb database."))
              << second.error().Message();
        }
      } else if (StartsWith(*line, "phase ")) {
        std::istringstream in(line->substr(6));
        std::string name;
        int s = 0;
        uint64_t i = 0;
        in >> name >> s >> i;
        // A phase really beginning (not a stream resuming in the middle of one).
        if (plan.kind == KillPlan::kAtPhase && !phaseSeenAt && i % kPhaseLen == 0 &&
            name == PhaseName(plan.phase)) {
          phaseSeenAt = acks;
        }
      } else if (StartsWith(*line, "ack ")) {
        std::istringstream in(line->substr(4));
        size_t s = 0;
        uint64_t i = 0;
        in >> s >> i;
        ASSERT_LT(s, known.size()) << *line;
        EXPECT_EQ(i, known[s]) << "acknowledgements of stream " << s << " out of order";
        known[s] = std::max(known[s], i + 1);
        ++acks;
        kill = (plan.kind == KillPlan::kAtAcks && acks >= plan.acks) ||
               (phaseSeenAt && acks >= *phaseSeenAt + plan.extraAcks);
      } else if (*line == "closing") {
        kill = plan.kind == KillPlan::kDuringClose;
      } else if (*line != "closed") {
        ADD_FAILURE() << "the writer reported: " << *line;
      }
      if (kill && !sentKill) {
        child.Kill();
        sentKill = true;
      }
    }
    const int status = child.Wait();
    if (sentKill) {
      // The kill may land after a close finished.
      EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << "exit status " << status;
      ++killed;
    } else {
      EXPECT_EQ(status, 0) << "the writer ended before its kill";
    }
    if (::testing::Test::HasFailure()) return;
  }

  // The last kill's recovery, checked here as well.
  auto db = DB::Open(CrashOptions(dir.path()));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto p = Verify(**db, seed, kStreams);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  checkPrefixes(*p, "after the last kill");
  EXPECT_FALSE((*db)->Close());
}

}  // namespace
}  // namespace ketradb::crashtest
