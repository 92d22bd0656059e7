// Stopping the service binary while requests wait on a signing service that never answers: the
// shutdown deadline ends every request's outbound calls, so the process exits soon after it, and
// a second termination signal ends the process at once with its own status.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_mpc.h"
#include "testing/http_client.h"
#include "testing/loopback_server.h"
#include "testing/process.h"

namespace {

using testkit::ChildProcess;

constexpr const char* kCreate =
    "POST /v1/bridge/swaps HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    "Content-Type: application/json\r\nContent-Length: 188\r\n\r\n"
    R"({"amount":1,"source_network":"ETHEREUM_SEPOLIA","source_asset":"ETH",)"
    R"("destination_network":"BASE_SEPOLIA","destination_asset":"ETH",)"
    R"("destination_address":"0xd1","use_deposit_address":true})";

class StoppingService : public ::testing::Test {
 protected:
  // Starts the binary against the hanging fake and leaves three swap creations waiting in keygen.
  void StartWithWaitingCreations() {
    ASSERT_EQ(
        std::string_view(kCreate).substr(std::string_view(kCreate).find("\r\n\r\n") + 4).size(),
        188u);
    mpc_.SetKeygen({.hang = true});
    port_ = testkit::FreeLoopbackPort();
    proc_ = std::make_unique<ChildProcess>(
        BRIDGE_BINARY, std::vector<std::string>{
                           "--addr=127.0.0.1:" + std::to_string(port_), "--mpc-url=" + mpc_.URL(),
                           "--disable-deposit-watcher", "--disable-signing-driver",
                           "--disable-broadcast-driver", "--disable-refund-driver"});
    ASSERT_TRUE(proc_->WaitForStderr("\"message\":\"mivo listening\"}\n")) << proc_->Stderr();
    // The fake counts requests over the whole test: wait for three more than it has seen.
    const size_t seen = mpc_.Requests().size();
    for (int i = 0; i < 3; ++i) {
      // The clients keep their sending side open: they do not leave, the service must end them.
      clients_.emplace_back([this] { (void)testkit::SendRaw(port_, kCreate, 120000, false); });
    }
    ASSERT_TRUE(mpc_.WaitForRequests(seen + 3));
  }

  void TearDown() override {
    mpc_.ReleaseHangs();
    for (std::thread& t : clients_) t.join();
  }

  testkit::FakeMPC mpc_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
  std::vector<std::thread> clients_;
};

// The 60-second limit of Wait is a safety net far above the 10-second shutdown deadline; before
// the deadline cancelled the calls, the process stayed for the signing client's own timeout.
TEST_F(StoppingService, DeadlineEndsRequestsWaitingUpstream) {
  StartWithWaitingCreations();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(std::chrono::seconds(60)), 0) << proc_->Stderr();
  const std::string log = proc_->Stderr();
  EXPECT_NE(log.find(R"("message":"shutdown signal received")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("message":"shutdown complete")"), std::string::npos) << log;
  EXPECT_NE(log.find("context deadline exceeded"), std::string::npos) << log;
}

TEST_F(StoppingService, SecondSignalExitsAtOnce) {
  for (int second : {SIGINT, SIGTERM}) {
    StartWithWaitingCreations();
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->WaitForStderr(R"("message":"shutdown signal received")"));
    proc_->Signal(second);
    // Well before the 10-second deadline; the limit is only a safety net.
    EXPECT_EQ(proc_->Wait(std::chrono::seconds(60)), 3) << proc_->Stderr();
    const std::string log = proc_->Stderr();
    EXPECT_NE(log.find(R"("message":"second termination signal: exiting at once")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(R"("message":"shutdown complete")"), std::string::npos) << log;
    mpc_.ReleaseHangs();
    for (std::thread& t : clients_) t.join();
    clients_.clear();
    mpc_.RearmHangs();
  }
}

}  // namespace
