#pragma once
// A small blocking HTTP/1.1 client over loopback sockets for tests: one request per connection
// ("Connection: close"), or raw bytes for malformed-request tests.
//
// Thread safety: free functions; each call uses its own socket.
#include <map>
#include <string>

namespace testkit {

struct HttpAnswer {
  int status = 0;                              // 0 when no answer could be read
  std::map<std::string, std::string> headers;  // names lowercased
  std::string body;
  std::string raw;  // the whole answer as received
};

// Sends `method path` to 127.0.0.1:port with `headers` and `body`; reads the answer to its end (its
// Content-Length, else the server's close). The sending side stays open until then: the web layer
// takes the end of a client's sending for the client leaving and cancels the request's context.
HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                       const std::map<std::string, std::string>& headers = {},
                       const std::string& body = {});

// Sends `bytes` as they are and returns everything the server answers until it closes (or the
// read times out after `timeout_ms`). With `half_close` the sending side is shut after the
// bytes; without it the socket stays open both ways and reading stops as soon as one answer with
// a Content-Length is complete (for peers that drop a half-closed connection before answering).
std::string SendRaw(int port, const std::string& bytes, int timeout_ms = 10000,
                    bool half_close = true);

// Parses an answer read from a socket (status line, headers, body by Content-Length or chunks).
HttpAnswer ParseAnswer(const std::string& raw);

}  // namespace testkit
