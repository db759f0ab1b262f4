// A certificate authority and server certificates made on the fly for TLS
// tests: ECDSA P-256 keys, the server certificate signed by the CA and
// valid for the names given (DNS names and IP addresses).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace vormel::testing {

struct TestCerts {
  std::string caFile;    // the CA certificate (PEM), to trust
  std::string certFile;  // the server certificate (PEM)
  std::string keyFile;   // the server key (PEM)
};

namespace certs_detail {

inline EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) throw std::runtime_error("keygen");
  return k;
}

inline X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                     const std::vector<std::string>& names, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("extension " + value);
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer == nullptr) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ",";
      bool ip = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
      san += (ip ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) add(NID_subject_alt_name, san);
    add(NID_ext_key_usage, "serverAuth");
  }
  if (X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) == 0) throw std::runtime_error("sign");
  return c;
}

inline void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("open " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace certs_detail

// Writes ca.pem, server.pem and server.key into dir; the server certificate
// is valid for names (default: localhost and 127.0.0.1).
inline TestCerts makeTestCerts(const std::string& dir,
                               std::vector<std::string> names = {"localhost", "127.0.0.1"}) {
  using namespace certs_detail;
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Vormel Test CA", nullptr, nullptr, {}, 1);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, names.empty() ? "server" : names.front().c_str(), ca, caKey, names, 2);
  TestCerts out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePem(out.caFile, ca, nullptr);
  writePem(out.certFile, cert, nullptr);
  writePem(out.keyFile, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

}  // namespace vormel::testing
