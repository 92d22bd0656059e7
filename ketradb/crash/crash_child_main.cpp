// The crash tests' writer (a program of its own, tests only): opens the database in <dir>,
// checks what an earlier run left (workload.h), then commits transactions from where that run
// ended, one after another, reporting on standard output (one line each, flushed at once):
//   "opening"            before the open;
//   "open"               once the open returned (the recovery of a crash is done);
//   "ready <P>"          the check passed: transactions 0 … P−1 are whole, nothing after them;
//   "phase <name> <i>"   transaction i starts a new phase of the workload;
//   "ack <i>"            transaction i is committed (durably: the database syncs its writes);
//   "closing"/"closed"   around the close after <close-after> commits (then it exits 0).
// Failures: "openfail <error>" (exit 2), "bad <error>" (exit 3), "commitfail <i> <error>"
// (exit 4), "closefail <error>" (exit 5). The test kills it with SIGKILL at moments of its choice.
//
// Usage: ketradb_crash_child <dir> <seed> <close-after (0: never)>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ketradb/crash/workload.h"

namespace {

void Say(const std::string& line) {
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
  auto prefix = Verify(**db, seed);
  if (!prefix) {
    Say("bad " + prefix.error().Message());
    return 3;
  }
  Say("ready " + std::to_string(*prefix));
  // A safety bound: the test kills long before.
  const uint64_t end = *prefix + (closeAfter > 0 ? closeAfter : 100000);
  for (uint64_t i = *prefix; i < end; ++i) {
    if (i == *prefix || i % kPhaseLen == 0) {
      Say(std::string("phase ") + PhaseName(PhaseOf(i)) + " " + std::to_string(i));
    }
    if (auto err = Commit(**db, seed, i)) {
      Say("commitfail " + std::to_string(i) + " " + err.Message());
      return 4;
    }
    Say("ack " + std::to_string(i));
  }
  Say("closing");
  if (auto err = (*db)->Close()) {
    Say("closefail " + err.Message());
    return 5;
  }
  Say("closed");
  return 0;
}
