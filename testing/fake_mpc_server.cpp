// The fake signing service as a program of its own, for the local devnet (scripts/devnet): real
// secp256k1 keys minted and held in this process's memory, answering /keygen and /sign on a
// loopback port chosen by the OS. It prints one line "listening on http://127.0.0.1:<port>" on
// standard output once it serves, and runs until SIGINT or SIGTERM.
//
// For local use only: the keys are kept in plain memory, every request is recorded, nothing is
// authenticated, and everything minted is lost when it stops.
#include <signal.h>

#include <cstdio>
#include <memory>

#include "testing/fake_mpc.h"
#include "testing/secp256k1_keys.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so only the wait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::fputs(
      "\n"
      "  ************************************************************************\n"
      "  *  FAKE SIGNING SERVICE - FOR LOCAL USE ONLY                           *\n"
      "  *  Its private keys live unprotected in this process's memory, it      *\n"
      "  *  answers anyone who reaches its port, and it forgets every key when  *\n"
      "  *  it stops. Never point a service holding real funds at it.           *\n"
      "  ************************************************************************\n\n",
      stderr);
  testkit::FakeMPC mpc(std::make_shared<testkit::Secp256k1KeyBackend>());
  std::printf("listening on %s\n", mpc.URL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "fake signing service: stopping (signal %d)\n", sig);
  return 0;
}
