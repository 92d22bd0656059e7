// The Service's lifecycle: serving, and the stop order.
#include "cmd/bridge/service.h"

#include <cstdio>
#include <cstdlib>

#include "cmd/bridge/signals.h"
#include "core/context.h"

namespace bridge {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(10);

}  // namespace

Service::Service(Options opt, std::string version, logging::Logger log)
    : opt_(std::move(opt)), version_(std::move(version)), log_(std::move(log)) {}

Service::~Service() { Stop(); }

int Service::Serve() {
  // Shared with the listener and the detached signal thread, which may outlive this frame.
  auto stop = std::make_shared<EventSlot>();
  listener_ = std::thread([this, stop] {
    log_.Info("orvo-bridge listening", "addr", opt_.addr, "backend", opt_.backend, "networks",
              cfg_.Networks.size(), "version", version_);
    core::Error err = app_->Listen(opt_.addr);
    stop->Post(StopEvent{"", err});
  });

  // A second signal does not wait for the orderly stop. The logger is copied: the thread may
  // run while this Service is being torn down.
  SubscribeTerminationSignals(stop, [log = log_](const std::string& signal) {
    log.Warn("second termination signal: exiting at once", "signal", signal, "status",
             kForcedExitStatus);
    std::fflush(stderr);
    std::_Exit(kForcedExitStatus);
  });
  StopEvent ev = stop->Wait();
  if (ev.signal.empty() && ev.listen_err) {
    // A failed listener stops nothing: the process ends here.
    log_.Error("listen failed", "err", ev.listen_err);
    listener_.detach();
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (!ev.signal.empty()) log_.Info("shutdown signal received", "signal", ev.signal);
  Stop();
  return 0;
}

void Service::Stop() {
  if (stopped_) return;
  stopped_ = true;

  // 1. The web application, under its deadline, when it was serving.
  if (listener_.joinable()) {
    {
      core::ScopedContext deadline(
          core::WithTimeout(core::Context::Background(), kShutdownDeadline));
      if (core::Error err = app_->ShutdownWithContext(deadline.ctx())) {
        log_.Error("shutdown", "err", err);
      }
      log_.Info("shutdown complete");
    }
    listener_.join();
  }
  // 2. The drivers: refund, broadcast, signing, deposit watcher. Each loop is waited for, so no
  // tick in flight can meet a closed store.
  for (DriverThread* t : {refund_thread_.get(), broadcast_thread_.get(), signing_thread_.get(),
                          watcher_thread_.get()}) {
    if (t == nullptr) continue;
    t->Cancel();
    t->Join();
  }
  // 3. The swap store.
  if (close_store_) {
    if (core::Error err = close_store_()) log_.Error("swap store close", "err", err);
    close_store_ = nullptr;
  }
}

}  // namespace bridge
