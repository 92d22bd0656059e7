#pragma once
// A scripted HTTP/1.1 server on a loopback port chosen by the OS, standing in for a chain's
// JSON-RPC endpoint in the provider's tests (test-only; a TestServer underneath).
//
// Each connection carries one request (the answer closes it). The handler gets the request body
// and its 0-based arrival index and returns the raw answer bytes, so a test can answer anything:
// a status and body (Answer), a cut answer, garbage, or kHang to hold the connection open
// without answering until the server stops.
//
// Thread safety: the handler runs on the connection threads and must be thread-safe; every
// method may be called from any thread. The destructor releases held connections and joins.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback_server.h"

namespace testkit {

class FakeRPCServer {
 public:
  using Handler = std::function<std::string(const std::string& body, int index)>;
  // Returned by a handler: answer nothing, keep the connection open until the server stops.
  static constexpr std::string_view kHang = "\x01hang";

  explicit FakeRPCServer(Handler handler);
  FakeRPCServer(const FakeRPCServer&) = delete;
  FakeRPCServer& operator=(const FakeRPCServer&) = delete;

  std::string URL() const;  // "http://127.0.0.1:<port>/"
  // Bodies of the requests received so far, in arrival order.
  std::vector<std::string> Bodies() const;
  // Their request lines and header fields (lower-cased), in the same order.
  std::vector<std::string> Heads() const;

  // A complete answer: status line, JSON content type, Content-Length, "Connection: close".
  static std::string Answer(int status, std::string_view body);

 private:
  Handler handler_;
  TestServer server_;  // last: stopped (and joined) before handler_ goes
};

// The JSON-RPC success answer {"id":1,"jsonrpc":"2.0","result":<result_json>} with status 200.
std::string ResultAnswer(std::string_view result_json);

}  // namespace testkit
