// Listening sockets: address parsing and binding with plain POSIX calls.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/strings.h"
#include "mivo/server_internal.h"

namespace mivo {
namespace {

// The system's text with its first letter lowered, to read well in the middle of a message.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

core::Error ListenError(std::string_view address, std::string_view what) {
  return core::New("listen tcp4 " + std::string(address) + ": " + std::string(what));
}

// Splits at the last ':' and fills an IPv4 address in network byte order. An empty host means
// every interface, a dotted address is read directly, and any other host goes through a name
// lookup, which can block.
core::Result<sockaddr_in> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return core::Fail(
        ListenError(address, "address " + std::string(address) + ": missing port in address"));
  }
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so r.ptr must reach the end:
  // "80x" is refused, as are an empty port and "70000". Port 0 passes and leaves the choice to the
  // kernel.
  if (port_text.empty() || r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return core::Fail(ListenError(address, "address " + std::string(address) + ": invalid port"));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return sa;
  }
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return sa;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return core::Fail(ListenError(address, "lookup " + host + ": " + gai_strerror(rc)));
  }
  // Copies the first result's address before freeaddrinfo releases the list it lives in.
  sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return sa;
}

// A bound TCP socket, or -1 with errno set. `listening` also calls listen().
int BindOne(const sockaddr_in& sa, bool reuse_port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // This option has to be set before bind, and on each of the sockets that share the port.
  if (reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    // close may overwrite errno, so the original failure is saved and restored for the caller.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      (listening && ::listen(fd, SOMAXCONN) != 0)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

// Returns `count` listening sockets on one address, left open for the caller; on failure those
// opened so far are closed. REQUIRES: count >= 1, since the first socket is read back at the end.
core::Result<BoundSockets> BindListeners(std::string_view address, int count) {
  core::Result<sockaddr_in> sa = ParseAddress(address);
  if (!sa) return core::Fail(sa.error());
  BoundSockets out;
  auto fail = [&](std::string_view op) {
    // Read before the closes below can change it.
    int e = errno;
    for (int fd : out.fds) ::close(fd);
    return core::Fail(ListenError(address, std::string(op) + ": " + ErrnoText(e)));
  };
  if (count > 1) {
    // An exclusive bind first: it fails when anyone listens on the address (sharing or not) and
    // picks the port when 0 was asked for.
    int probe = BindOne(*sa, false, false);
    if (probe < 0) return fail("bind");
    sockaddr_in got{};
    socklen_t len = sizeof got;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&got), &len);
    ::close(probe);
    // Fixes the port the probe was given, so that with port 0 the sockets share one port instead
    // of each getting its own. The probe is closed by now, since without SO_REUSEPORT it would
    // block the shared binds.
    sa->sin_port = got.sin_port;
  }
  for (int i = 0; i < count; ++i) {
    int fd = BindOne(*sa, count > 1, true);
    if (fd < 0) return fail(i == 0 || count == 1 ? "bind" : "bind shared port");
    out.fds.push_back(fd);
  }
  // Asks the kernel what was really bound, as the requested address may have held port 0 or a host
  // name.
  sockaddr_in got{};
  socklen_t len = sizeof got;
  ::getsockname(out.fds.front(), reinterpret_cast<sockaddr*>(&got), &len);
  out.port = ntohs(got.sin_port);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &got.sin_addr, ip, sizeof ip);
  out.address = std::string(ip) + ":" + std::to_string(out.port);
  return out;
}

}  // namespace mivo
