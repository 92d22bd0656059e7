// https: peers are verified; a trusted local server answers.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/httpc/client.h"
#include "testing/loopback_server.h"

namespace httpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1, made fresh for the test.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions
    // such as the one added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // An issuer equal to the subject, together with signing by its own key, makes the certificate
    // self-signed, so it can serve as its own trust anchor.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // The client connects to an IP address, which is checked against the IP entries of the subject
    // alternative name.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  // Writes the certificate as PEM to `path`.
  bool WritePEM(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    // fclose runs first, so the file is closed even after a failed write, and a failure while
    // flushing counts too.
    return std::fclose(f) == 0 && ok;
  }
};

// Serves connections one at a time over TLS: reads a request head, answers 200 "secure", closes.
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& id) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname then writes it back
    // into `addr`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Started last, since Loop uses ctx_ and fd_ at once.
    thread_ = std::thread([this] { Loop(); });
  }
  ~TlsServer() {
    // Shutting down the listening socket makes a blocked accept4 fail, which ends Loop. The
    // descriptor and ctx_ are released only after the join, when the thread can no longer use
    // them.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Loop() {
    for (;;) {
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      // A client that rejects the certificate makes the handshake fail here; the loop then cleans
      // up and waits for the next connection.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        std::string answer = testkit::Answer(200, "secure", {{"Connection", "close"}});
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      // OpenSSL's error queue belongs to the thread, so entries from a failed handshake would
      // otherwise carry over to the next connection.
      ERR_clear_error();
      SSL_free(ssl);
      close(conn);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(TlsTest, PeersAreVerified) {
  SelfSigned id;
  TlsServer server(id);
  auto dir = std::filesystem::temp_directory_path() / ("httpc_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string ca = (dir / "ca.pem").string();
  ASSERT_TRUE(id.WritePEM(ca));

  // The system store does not know this certificate: refused.
  Client system_store(30s);
  auto resp = system_store.Get(core::Context::Background(), server.URL());
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), StartsWith("Get \"" + server.URL() + "\": "));
  EXPECT_THAT(resp.error().Message(), HasSubstr("certificate"));

  // Trusted explicitly: answers.
  Client trusting(Options{.timeout = 30s, .ca_file = ca});
  resp = trusting.Get(core::Context::Background(), server.URL());
  // Removed after the call that needed the CA file, but before the assertion, which leaves the
  // test on failure.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "secure");
}

}  // namespace
}  // namespace httpc
