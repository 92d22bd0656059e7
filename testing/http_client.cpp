/*
 * Sends bytes to a loopback port and turns the reply into an HttpAnswer. HttpRequest builds a
 * request, SendRaw carries it over a fresh socket and ParseAnswer splits what came back. SendRaw
 * also runs ParseAnswer on the bytes read so far to learn whether the answer is complete, so a
 * change in how it treats unfinished input changes when reading stops.
 */
#include "testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testkit {

std::string SendRaw(int port, const std::string& bytes, int timeout_ms, bool half_close) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {};
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send does not end the call: the peer may have answered before it stopped reading,
    // and that answer is still collected below.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (half_close) shutdown(fd, SHUT_WR);
  std::string out;
  char buf[16384];
  for (;;) {
    if (!half_close) {
      const HttpAnswer so_far = ParseAnswer(out);
      auto length = so_far.headers.find("content-length");
      if (so_far.status != 0 && length != so_far.headers.end() &&
          so_far.body.size() >= std::strtoul(length->second.c_str(), nullptr, 10)) {
        break;
      }
    }
    pollfd p{fd, POLLIN, 0};
    // timeout_ms bounds each wait for more bytes, not the whole call; after a timeout the bytes
    // read so far are returned.
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer a;
  a.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  // Status stays 0 until the blank line after the headers has arrived, which SendRaw takes as a
  // sign to keep reading.
  if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return a;
  auto sp = raw.find(' ');
  a.status = std::atoi(raw.c_str() + sp + 1);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      a.headers[name] = line.substr(v);
    }
    pos = eol + 2;
  }
  std::string rest = raw.substr(head_end + 4);
  if (a.headers["transfer-encoding"] == "chunked") {
    size_t p = 0;
    while (p < rest.size()) {
      size_t eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t len = std::strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
      if (len == 0) break;
      a.body += rest.substr(eol + 2, len);
      // Steps over the size line, the data and its CRLF: in "3\r\nabc\r\n0\r\n\r\n" eol is 1 and
      // len is 3, so p becomes 8, where the final "0" stands.
      p = eol + 2 + len + 2;
    }
  } else if (a.headers.count("content-length")) {
    a.body = rest.substr(0, std::strtoul(a.headers["content-length"].c_str(), nullptr, 10));
  } else {
    a.body = rest;
  }
  return a;
}

HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                       const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // POST and PUT state a length even when the body is empty, so the server need not guess whether
  // one follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return ParseAnswer(SendRaw(port, req, 10000, /*half_close=*/false));
}

}  // namespace testkit
