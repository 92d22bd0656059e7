// The fake upstreams program for load runs of the real service (see upstream_fakes.h for what it
// answers). Serves until SIGINT or SIGTERM.
//
//   fake_upstreams [--addr 127.0.0.1:0] [--port-file PATH] [--deposits on|off]
//
// Prints "fake upstreams listening on <port>" on standard output once serving; with --port-file
// the port is also written (then renamed into place, so readers never see a partial file).
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "bench/pipeline/upstream_fakes.h"

namespace {

int Usage() {
  std::fputs("usage: fake_upstreams [--addr HOST:PORT] [--port-file PATH] [--deposits on|off]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  std::string port_file;
  bool deposits = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string_view v = argv[++i];
    if (a == "--addr") {
      addr = v;
    } else if (a == "--port-file") {
      port_file = v;
    } else if (a == "--deposits" && (v == "on" || v == "off")) {
      deposits = v == "on";
    } else {
      return Usage();
    }
  }

  // Signals are taken by this thread only: block them before the server's threads start.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto fakes = pipebench::UpstreamFakes::Start(addr, deposits);
  if (!fakes) {
    std::fprintf(stderr, "%s\n", fakes.error().Message().c_str());
    return 1;
  }
  if (!port_file.empty()) {
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << (*fakes)->Port() << "\n";
    if (std::rename(tmp.c_str(), port_file.c_str()) != 0) {
      std::perror("rename port file");
      return 1;
    }
  }
  std::printf("fake upstreams listening on %u\n", static_cast<unsigned>((*fakes)->Port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  std::fprintf(stderr, "fake upstreams: %s\n", (*fakes)->CountersJSON().c_str());
  return 0;  // the fakes shut down as `fakes` goes out of scope
}
