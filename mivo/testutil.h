#pragma once
// Test helpers: a small blocking HTTP/1.1 client over POSIX sockets and a served App on an
// OS-chosen loopback port. Test-only (linked into mivo_test, not into the library).
//
// Every blocking wait is bounded by a generous guard (kGuard) so that a broken server fails the
// test instead of hanging it; no test relies on that time passing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/capture_writer.h"
#include "mivo/app.h"

namespace mivo::testing {

inline constexpr std::chrono::seconds kGuard{20};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::string Header(std::string_view name) const;  // first value, empty when absent
  bool HasHeader(std::string_view name) const;
};

class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the peer is gone.
  bool Send(std::string_view bytes);
  // Ends the sending direction (the server reads end-of-stream).
  void ShutdownWrite();
  // Closes the socket (the server reads end-of-stream); with `reset` the close sends a reset
  // instead (SO_LINGER of 0). The client is unusable afterwards.
  void Close(bool reset = false);
  // Reads one answer (Content-Length, chunked or until close). nullopt when the connection
  // closed before a whole answer arrived. `head_request`: the answer has no body.
  std::optional<ClientResponse> Read(bool head_request = false);
  // Waits for the first `n` bytes of what the server sends and returns them, leaving them to be
  // read again by Read. nullopt when they do not arrive.
  std::optional<std::string> Peek(size_t n);
  // Blocks until the server closes the connection (EOF or reset); false if it stays open
  // beyond kGuard. Unread answer bytes are discarded.
  bool WaitClosed();

 private:
  // Reads more bytes into buf_; false on EOF/error/guard expiry.
  bool Fill();
  bool ReadLine(std::string* line);
  bool ReadExact(size_t n, std::string* out);

  int fd_ = -1;
  std::string buf_;
};

// "GET /path HTTP/1.1" with Host and the extra header lines (each "Name: value").
std::string RequestText(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers = {}, std::string_view body = {});

// One request on a fresh connection.
std::optional<ClientResponse> Do(uint16_t port, std::string_view method, std::string_view target,
                                 const std::vector<std::string>& headers = {},
                                 std::string_view body = {});

// A served App: configure and register routes through the callback, then it listens on
// 127.0.0.1:0 and serves on a thread of its own until the fixture is destroyed.
class ServedApp {
 public:
  explicit ServedApp(const std::function<void(App&)>& routes, Config cfg = {});
  ~ServedApp();

  App& app() { return *app_; }
  uint16_t port() const { return port_; }
  logging::CaptureWriter& log() { return *log_; }
  // Shuts down under `timeout`; returns its result. The destructor does it if not done.
  core::Error Shutdown(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  std::shared_ptr<logging::CaptureWriter> log_;
  std::unique_ptr<App> app_;
  uint16_t port_ = 0;
  std::thread serving_;
  bool shut_ = false;
};

// A one-shot gate a test opens: handlers wait on it instead of sleeping.
class Gate {
 public:
  void Open();
  void Wait();  // returns when opened (or after kGuard)

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace mivo::testing
