/*
 * Lets a test script the raw bytes of each RPC answer by wrapping a TestServer. For each request
 * the server calls the lambda built in the constructor, which asks handler_ for the answer and
 * then either writes it or holds the connection. Bodies and Heads read back the requests the
 * server has recorded.
 */
#include "testing/fake_rpc_server.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace testkit {

FakeRPCServer::FakeRPCServer(Handler handler)
    : handler_(std::move(handler)), server_([this](const ReceivedRequest& req, Conn& conn) {
        const std::string answer = handler_(req.body, req.index);
        if (answer == kHang) {
          conn.Hold();
        } else {
          conn.Write(answer);
        }
        return false;  // one request per connection
      }) {}

std::string FakeRPCServer::URL() const { return server_.URL("/"); }

std::vector<std::string> FakeRPCServer::Bodies() const {
  std::vector<std::string> out;
  for (const ReceivedRequest& r : server_.requests()) out.push_back(r.body);
  return out;
}

std::vector<std::string> FakeRPCServer::Heads() const {
  std::vector<std::string> out;
  for (const ReceivedRequest& r : server_.requests()) {
    std::string head = r.head;
    // The whole head is lower-cased, values and request line included, so a test must look for
    // "post / http/1.1", not "POST / HTTP/1.1".
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.push_back(std::move(head));
  }
  return out;
}

std::string FakeRPCServer::Answer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string ResultAnswer(std::string_view result_json) {
  return FakeRPCServer::Answer(
      200, R"({"id":1,"jsonrpc":"2.0","result":)" + std::string(result_json) + "}");
}

}  // namespace testkit
