// TLS as the player meets it: a loopback TLS server made here, with certificates made here, presents
// each fault a real network can (an unknown authority, another host's name, an expired certificate,
// only TLS 1.0, plain HTTP where HTTPS is expected). Each ends in one sentence about the host, is
// final, and nothing but the handshake reaches the server: no request, no second attempt. The
// process trusts the test's own authority the way a development build trusts the development
// network's (TAVROLIN_DEV_CA_FILE), set before the first connection; a release build refuses that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/retry.h"
#include "http/http.h"
#include "http/trust.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key NewKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, valid from `from` to `until` seconds from now, signed by the issuer (or
// by itself): an authority when `san` is empty, else a server certificate for those names.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, const std::string& san, X509* issuer, EVP_PKEY* issuer_key,
              long from = -3600, long until = 86400) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), until);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (san.empty()) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_subject_alt_name, san.c_str());
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// The authority the process trusts, made before any connection.
struct Authority {
  explicit Authority(const std::string& name) : cert(MakeCert(key.get(), name, "", nullptr, nullptr)) {}
  Key key = NewKey();
  Cert cert;
};
Authority& Trusted() {
  static Authority a("Tavrolin test authority");
  return a;
}

class TrustEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The servers below answer and close whether or not the client still listens; a write to a
    // client that already hung up must fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string file = dir_.path() / "ca.pem";
    std::ofstream(file) << Pem(Trusted().cert.get());
    ::setenv(std::string(http::kDevelopmentCAVariable).c_str(), file.c_str(), 1);
    ASSERT_EQ(http::ProcessTrust().development_ca_file, file) << http::ProcessTrust().refused;
  }

 private:
  testsupport::TempDir dir_;
};
[[maybe_unused]] const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

// One loopback server: TLS with the given certificate and protocol versions, or plain TCP. It counts
// connections and keeps whatever application bytes reached it.
class Server {
 public:
  struct Options {
    X509* cert = nullptr;  // null: plain TCP
    EVP_PKEY* key = nullptr;
    int max_version = 0;  // 0: any
  };
  explicit Server(Options o) : o_(o) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (o_.cert) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, o_.cert);
      SSL_CTX_use_PrivateKey(ctx_, o_.key);
      if (o_.max_version) {
        // TLS 1.0 needs the lowest security level to be offered at all.
        SSL_CTX_set_security_level(ctx_, 0);
        SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, o_.max_version);
      }
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (!ctx_) {
        char buf[4096];
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) Keep(std::string(buf, size_t(n)));
        // What a plain HTTP server says to a TLS handshake.
        const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) Keep(std::string(buf, size_t(n)));
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), int(answer.size()));
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  }
  void Keep(const std::string& bytes) {
    std::lock_guard lock(mu_);
    received_ += bytes;
  }

  Options o_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

TEST(TLSTest, EveryFaultEndsInOneSentenceAboutTheHostAndNothingIsSent) {
  Authority& ca = Trusted();
  Authority stranger("Someone else's authority");
  const Key key = NewKey();
  const Cert good = MakeCert(key.get(), "127.0.0.1", "IP:127.0.0.1,DNS:localhost", ca.cert.get(), ca.key.get());
  const Cert unknown = MakeCert(key.get(), "127.0.0.1", "IP:127.0.0.1", stranger.cert.get(), stranger.key.get());
  const Cert other_name = MakeCert(key.get(), "other.test", "DNS:other.test", ca.cert.get(), ca.key.get());
  const Cert expired = MakeCert(key.get(), "127.0.0.1", "IP:127.0.0.1", ca.cert.get(), ca.key.get(), -7200, -3600);
  ERR_clear_error();  // what making them left in this thread's queue is none of the client's business

  struct Case {
    const char* name;
    Server::Options server;
    const char* code;  // "" for success
    const char* sentence;
  };
  const Case cases[] = {
      {"trusted", {good.get(), key.get()}, "", ""},
      {"unknown authority", {unknown.get(), key.get()}, "tls_untrusted", "the connection to 127.0.0.1 is not trusted"},
      {"wrong name", {other_name.get(), key.get()}, "tls_untrusted", "the connection to 127.0.0.1 is not trusted"},
      {"expired", {expired.get(), key.get()}, "tls_untrusted", "the connection to 127.0.0.1 is not trusted"},
      {"TLS 1.0 only", {good.get(), key.get(), TLS1_VERSION}, "tls_outdated",
       "the connection to 127.0.0.1 is not secure: the server offers only old protocol versions"},
      {"plain HTTP", {}, "tls_not_spoken",
       "the connection to 127.0.0.1 is not secure: the server does not answer over TLS"},
  };
  const http::Client client({.user_agent = "tls-test"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.server);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/secret/path?token=abc";
    auto resp = client.Do({.url = url, .timeout = 10s});
    if (std::string_view(c.code).empty()) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->body, "ok");
      EXPECT_NE(server.received().find("GET /secret/path"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    const core::Error& err = resp.error();
    EXPECT_EQ(err.Code(), c.code) << err.Message();
    EXPECT_TRUE(err.Message().starts_with(std::string(c.sentence) + ": ")) << err.Message();
    // The cause stays for the log.
    EXPECT_NE(err.Message().find("tls: "), std::string::npos) << err.Message();
    // Final: no retry by kind, no second connection, no request after the failed handshake.
    EXPECT_FALSE(core::NextRetry(err, 1, {}).retry);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.received().find("/secret/path"), std::string::npos);
    EXPECT_EQ(server.received().find("token"), std::string::npos);
  }
}

TEST(TLSTest, OnlyADevelopmentBuildTakesTheDevelopmentAuthority) {
  const std::string pem = Pem(Trusted().cert.get());
  int reads = 0;
  auto read = [&](const std::string&) -> core::Result<std::string> {
    ++reads;
    return pem;
  };
  const http::Trust release = http::TrustFor("release", "/tmp/devnet/ca.pem", read);
  EXPECT_TRUE(release.development_ca_pem.empty());
  EXPECT_EQ(release.refused,
            "TAVROLIN_DEV_CA_FILE refused: a release build trusts only the system's certificate store");
  EXPECT_EQ(reads, 0) << "a release build does not even read the file";

  const http::Trust dev = http::TrustFor("dev", " /tmp/devnet/ca.pem ", read);
  EXPECT_EQ(dev.development_ca_pem, pem);
  EXPECT_EQ(dev.development_ca_file, "/tmp/devnet/ca.pem");
  EXPECT_EQ(dev.refused, "");

  EXPECT_EQ(http::TrustFor("release", "  ", read).refused, "");  // nothing asked, nothing refused
  EXPECT_NE(http::TrustFor("dev", "/x", [](const std::string&) -> core::Result<std::string> { return "junk"; }).refused,
            "");
  EXPECT_NE(http::TrustFor("dev", "/x", [](const std::string&) -> core::Result<std::string> {
              return core::Fail(core::ErrorKind::kNotFound, "no such file");
            }).refused,
            "");
}

}  // namespace
