/*
 * Decides once per process which extra certificate authorities to trust, and applies that to
 * libcurl handles. TrustFor judges the setting, ProcessTrust keeps the verdict and
 * DevelopmentAuthorities the certificates parsed from it; both are function-local statics, so a
 * later change to the environment or the file has no effect. ApplyTrust sets the verification
 * options and, when there are extra authorities, registers AddAuthorities, which libcurl calls
 * while it sets up TLS. PeerCertificate goes through ApplyTrust for a connection of its own.
 */
#include "http/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "buildconfig/settings.h"
#include "core/fileio.h"
#include "core/strings.h"
#include "http/detail/trust.h"

namespace http {
namespace {

constexpr size_t kMaxCAFileBytes = 1u << 20;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Reads certificates one after another until no more can be read; an empty result is what TrustFor
// turns into a refusal. The BIO only points into `pem`, so the text must outlive the loop.
std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// The development authority's certificates, parsed once for every connection's TLS context.
const std::vector<X509Ptr>& DevelopmentAuthorities() {
  static const std::vector<X509Ptr> certs = ParseCertificates(ProcessTrust().development_ca_pem);
  return certs;
}

// The store takes its own reference to each certificate, so the vector keeps its ownership and can
// serve the next TLS context.
CURLcode AddAuthorities(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : DevelopmentAuthorities()) {
    // An authority already in the store (a second context sharing it) is no failure.
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
  }
  return CURLE_OK;
}

}  // namespace

Trust TrustFor(std::string_view channel, std::string_view ca_file,
               const std::function<core::Result<std::string>(const std::string& path)>& read) {
  Trust t;
  const std::string file = core::Trim(ca_file);
  if (file.empty()) return t;
  // Tested before the read, so a build of any other channel never opens the file. A refusal leaves
  // development_ca_pem empty, which means the system's store alone.
  if (channel != "dev") {
    t.refused = fmt::format("{} refused: a release build trusts only the system's certificate store",
                            kDevelopmentCAVariable);
    return t;
  }
  auto text = read(file);
  if (!text) {
    t.refused = fmt::format("{} refused: read {:?}: {}", kDevelopmentCAVariable, file, text.error().Message());
    return t;
  }
  if (ParseCertificates(*text).empty()) {
    t.refused = fmt::format("{} refused: {:?} holds no PEM certificate", kDevelopmentCAVariable, file);
    return t;
  }
  t.development_ca_pem = std::move(*text);
  t.development_ca_file = file;
  return t;
}

const Trust& ProcessTrust() {
  // The initializer must not come back to this function, directly or through
  // DevelopmentAuthorities: re-entering a static's initialization is undefined. TrustFor therefore
  // parses the text itself for its check.
  static const Trust trust = TrustFor(buildconfig::kChannel, core::Env(std::string(kDevelopmentCAVariable).c_str()),
                                      [](const std::string& path) { return core::ReadFile(path, {.max_bytes = kMaxCAFileBytes}); });
  return trust;
}

namespace detail {

void ApplyTrust(CURL* c) {
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  if (!DevelopmentAuthorities().empty()) curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &AddAuthorities);
}

}  // namespace detail

core::Result<std::string> PeerCertificate(std::string_view origin, std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return core::Fail(core::ErrorKind::kUnavailable, "create HTTP handle failed");
  CURL* c = handle.get();
  std::string url(origin);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/";
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The certificate comes from the TLS handshake, so a request without a body is enough and the
  // HTTP status is not looked at.
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  detail::ApplyTrust(c);
  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    return core::Fail(core::ErrorKind::kUnavailable,
                      fmt::format("certificate of {:?}: {}", url, *errbuf ? errbuf : curl_easy_strerror(rc)));
  }
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0) {
    // Entry 0 is the host's own certificate. The list belongs to the handle, so the field is
    // copied into a string before the handle is cleaned up.
    for (curl_slist* item = info->certinfo[0]; item; item = item->next) {
      std::string_view field(item->data);
      if (field.starts_with("Cert:")) return std::string(field.substr(5));
    }
  }
  return core::Fail(core::ErrorKind::kProtocol, fmt::format("certificate of {:?}: none presented", url));
}

}  // namespace http
