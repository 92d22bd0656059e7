// The bridge service's entry point: reads the options, then builds, serves and stops the Service
// (service.h), which owns every component and logs every start-up decision.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/bridge/service.h"
#include "cmd/bridge/signals.h"
#include "log/logger.h"
#include "service/config/flags.h"
#include "service/config/options.h"

#ifndef BRIDGE_VERSION
#define BRIDGE_VERSION "dev"
#endif

namespace {

constexpr std::string_view kVersion = BRIDGE_VERSION;

int Run(int argc, char** argv) {
  bridge::ParsedOptions parsed;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (core::Error err = bridge::ParseOptions(args, ::getenv, &parsed)) {
    if (err.Is(bridge::ErrHelp)) {
      std::fputs(parsed.usage.c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", err.Message().c_str(), parsed.usage.c_str());
    return 2;
  }
  // The version alone builds nothing.
  if (parsed.options.version) {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  // Signals are taken by one thread only: block them before any thread starts.
  bridge::BlockTerminationSignals();

  auto service = bridge::StartService(std::move(parsed.options), kVersion,
                                      logging::New("service", "orvo-bridge"));
  if (service == nullptr) return 1;
  return service->Serve();
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
