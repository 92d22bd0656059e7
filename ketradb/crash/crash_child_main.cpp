// The crash tests' writer (a program of its own, tests only): opens the database in <dir>,
// checks what an earlier run left (workload.h), then commits each stream's transactions from where
// that run ended, one writer thread per stream, reporting on standard output (one line each,
// flushed at once):
//   "opening"                 before the open;
//   "open"                    once the open returned (the recovery of a crash is done);
//   "ready <P0> <P1> …"       the check passed: of stream s, transactions 0 … Ps−1 are whole and
//                             nothing after them is there;
//   "phase <name> <s> <i>"    transaction i of stream s starts a new phase of the workload;
//   "ack <s> <i>"             transaction i of stream s is committed (durably: the database syncs
//                             its writes);
//   "closing"/"closed"        around the close once every stream made <close-after> commits (then
//                             it exits 0).
// Failures: "openfail <error>" (exit 2), "bad <error>" (exit 3), "commitfail <i> <error>"
// (exit 4), "closefail <error>" (exit 5). The test kills it with SIGKILL at moments of its choice.
//
// Usage: ketradb_crash_child <dir> <seed> <close-after (0: never)>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/crash/workload.h"

namespace {

std::mutex sayMu;

void Say(const std::string& line) {
  std::lock_guard lock(sayMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ketradb;
  using namespace ketradb::crashtest;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <dir> <seed> <close-after>\n", argv[0]);
    return 1;
  }
  const std::string dir = argv[1];
  const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const uint64_t closeAfter = std::strtoull(argv[3], nullptr, 10);

  Say("opening");
  auto db = DB::Open(CrashOptions(dir));
  if (!db) {
    Say("openfail " + db.error().Message());
    return 2;
  }
  Say("open");
  auto prefix = Verify(**db, seed, kStreams);
  if (!prefix) {
    Say("bad " + prefix.error().Message());
    return 3;
  }
  std::string ready = "ready";
  for (uint64_t p : *prefix) ready += " " + std::to_string(p);
  Say(ready);
  std::vector<std::thread> writers;
  for (int st = 0; st < kStreams; ++st) {
    writers.emplace_back([&, st] {
      const uint64_t from = (*prefix)[st];
      // A safety bound: the test kills long before.
      const uint64_t end = from + (closeAfter > 0 ? closeAfter : 100000);
      for (uint64_t i = from; i < end; ++i) {
        const std::string at = std::to_string(st) + " " + std::to_string(i);
        if (i == from || i % kPhaseLen == 0)
          Say(std::string("phase ") + PhaseName(PhaseOf(i)) + " " + at);
        if (auto err = Commit(**db, seed, st, i)) {
          Say("commitfail " + at + " " + err.Message());
          std::_Exit(4);
        }
        Say("ack " + at);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  Say("closing");
  if (auto err = (*db)->Close()) {
    Say("closefail " + err.Message());
    return 5;
  }
  Say("closed");
  return 0;
}
