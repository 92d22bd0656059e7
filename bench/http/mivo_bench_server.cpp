// A server on the web layer for load tests:
//   GET /health  {"status":"ok"} (an inline route: served on the I/O threads)
//   GET /slow    waits 2 s on the handler's thread, then {"status":"slow"}
//   POST /bind   binds the body (JSON or form) into a dynamic value, answers its member count
//   GET /big     an 8 MiB answer (for slow readers)
// with the service's middleware (Recover, RequestID) in front unless --bare is given.
//
//   mivo_bench_server --addr 127.0.0.1:8080 --threads 2 [--bare]
// Runs until SIGINT or SIGTERM, then shuts down gracefully.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/json/fields.h"
#include "mivo/app.h"
#include "mivo/middleware/recover.h"
#include "mivo/middleware/request_id.h"

namespace {

struct Status {
  std::string status;
};

}  // namespace

template <>
struct json::Fields<Status> {
  static constexpr auto kList = std::make_tuple(json::Field("status", &Status::status));
};

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:8080";
  int threads = 2;
  bool bare = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--addr" && i + 1 < argc) {
      addr = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--bare") {
      bare = true;
    } else {
      std::fprintf(stderr, "usage: %s [--addr host:port] [--threads N] [--bare]\n", argv[0]);
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  mivo::Config cfg;
  cfg.AppName = "mivo-bench";
  cfg.DisableStartupMessage = true;
  cfg.IOThreads = threads;
  cfg.Logger = logging::NewWithWriter(std::make_shared<logging::DiscardWriter>());
  auto app = mivo::New(cfg);
  if (!bare) app->Use(mivo::middleware::Recover(), mivo::middleware::RequestID());
  app->Get("/health", [](mivo::Ctx& c) { return c.JSON(200, Status{"ok"}); }, {.Inline = true});
  app->Method("POST", "/bind", [](mivo::Ctx& c) {
    json::Value v;
    if (core::Error err = c.Bind(&v)) return err;
    return c.String(200, std::to_string(v.IsObject() ? v.AsObject().size() : 0));
  });
  const std::string big(8 * 1024 * 1024, 'b');
  app->Get("/big", [&big](mivo::Ctx& c) { return c.String(200, big); });
  app->Get("/slow", [](mivo::Ctx& c) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return c.JSON(200, Status{"slow"});
  });

  if (core::Error err = app->Open(addr)) {
    std::fprintf(stderr, "listen failed: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", addr.c_str());
  std::fflush(stdout);
  std::thread serving([&] { (void)app->Serve(); });
  int sig = 0;
  sigwait(&signals, &sig);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  (void)app->ShutdownWithContext(ctx);
  cancel();
  serving.join();
  return 0;
}
