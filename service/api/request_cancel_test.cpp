// A route's outbound calls stop when its client leaves: swap creation waiting on a slow
// signing-service keygen returns as soon as the HTTP client closes its connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "mivo/ctx.h"
#include "mivo/request_ctx.h"
#include "service/api/api_testing.h"

namespace bridge {
namespace {

using testing::APIServer;
using testing::ServerOptions;

// Guards waits that end by themselves unless the code under test is broken.
constexpr std::chrono::seconds kGuard{20};

// A connected loopback socket, -1 on failure.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

TEST(RequestCancel, AClientThatLeavesStopsTheKeygenCall) {
  // What the swap route had answered when it returned.
  std::promise<std::pair<int, std::string>> returned;
  ServerOptions o;
  o.mpc_timeout = std::chrono::minutes(10);  // only the client's leaving can end the call
  o.observe = [&returned](mivo::Ctx& c) {
    core::Error err = c.Next();
    const mivo::Response& res = c.Underlying().Res();
    returned.set_value({res.status, res.body});
    return err;
  };
  APIServer s(std::move(o));
  testkit::FakeBehavior hang;
  hang.hang = true;  // held until the fixture ends
  s.fake().SetKeygen(hang);

  const std::string body =
      R"({"amount":1,"source_network":"ETHEREUM_MAINNET","source_asset":"ETH",)"
      R"("destination_network":"ORVO_MAINNET","destination_asset":"ORVO",)"
      R"("destination_address":"0x00000000000000000000000000000000000000de","use_deposit_address":true})";
  int fd = Connect(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd,
                      "POST /v1/bridge/swaps HTTP/1.1\r\nHost: bridge\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(s.fake().WaitForRequests(1));  // the keygen call is under way and hangs
  ::close(fd);                               // the client gives up

  std::future<std::pair<int, std::string>> f = returned.get_future();
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready) << "the route is still waiting";
  auto [status, answer] = f.get();
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer, R"({"error":"createSwap_keygen_failed","detail":"context canceled"})");
  EXPECT_EQ(s.fake().KeygenCount(), 1u);  // returned while the fake still holds the call
  EXPECT_TRUE(s.Stored().empty());
  EXPECT_NE(s.log().Text().find(R"("message":"create swap: deposit wallet keygen failed")"),
            std::string::npos)
      << s.log().Text();
  EXPECT_NE(s.log().Text().find(R"("err":"context canceled")"), std::string::npos)
      << s.log().Text();
}

}  // namespace
}  // namespace bridge
