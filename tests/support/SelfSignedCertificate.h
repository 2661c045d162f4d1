// A TLS identity for a test server: a key and a certificate made out to one host name (or address),
// signed by itself, valid for a day. A client that trusts its PEM text (HttpClient's
// trustedAuthorities) takes it for that host and no other; one that does not trusts nothing of it.
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorvel::testing_support {

class SelfSignedCertificate {
 public:
  explicit SelfSignedCertificate(const std::string& host = "127.0.0.1") {
    key = EVP_RSA_gen(2048);
    certificate = X509_new();
    if (key == nullptr || certificate == nullptr) throw std::runtime_error("no test certificate");
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    // Clients match the name against the subject's alternative names, an address as IP.
    unsigned char address[16];
    const bool isAddress =
        inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    const std::string alternative = (isAddress ? "IP:" : "DNS:") + host;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    for (const auto& [extension, value] : {std::pair<int, std::string>{NID_subject_alt_name, alternative},
                                           {NID_basic_constraints, "CA:TRUE"}}) {
      X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, extension, value.c_str());
      if (made == nullptr) throw std::runtime_error("no test certificate extension");
      X509_add_ext(certificate, made, -1);
      X509_EXTENSION_free(made);
    }
    X509_sign(certificate, key, EVP_sha256());
  }
  ~SelfSignedCertificate() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  SelfSignedCertificate(const SelfSignedCertificate&) = delete;
  SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

  // The certificate in PEM, as a client's list of trusted authorities takes it.
  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

}  // namespace quorvel::testing_support
