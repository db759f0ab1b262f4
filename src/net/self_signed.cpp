/*
 * Builds a key and certificate in memory with OpenSSL, writes both as PEM, and can later read a
 * certificate file back to digest it. The two local* functions return lists in the form
 * createSelfSignedCertificate takes, and the order of the DNS names matters there because the
 * second one goes into the common name. OpenSSL objects that live through a function sit in owning
 * pointers, so each early error return frees them. OpenSSL failures become Error values through
 * sslError, which also empties the calling thread's error queue, the only state these functions
 * share.
 */
#include "net/self_signed.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <memory>

#include "base/io.h"

namespace vormel::net {
namespace {

// The free function is a template argument, so the deleter is stateless and the owning pointer
// needs no stored function pointer. unique_ptr skips the call when it holds null.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest queued error, then drops the rest so that a later failure does not report a
// stale one. With an empty queue the text stays "unknown error".
Error sslError(std::string_view op) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("{}: {}", op, buf));
}

// The memory BIO's buffer has no terminating NUL, so the length comes from the BIO. The returned
// string is a copy and outlives it.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

Status addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself; the "hash" key identifier is
  // computed from the subject given here.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return fail(sslError(fmt::format("certificate extension {}", OBJ_nid2sn(nid))));
  // Position -1 appends. The certificate takes its own copy, so ext is freed whether or not the
  // add worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail(sslError("add certificate extension"));
  return {};
}

}  // namespace

Status createSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                   const std::vector<std::string>& dnsNames,
                                   const std::vector<std::string>& ipAddresses) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("generate P-256 key"));
  Cert cert(X509_new());
  if (!cert) return fail(sslError("new certificate"));
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random positive 64-bit serial: browsers refuse two certificates of one
  // issuer with the same serial, and a host may make a new one later.
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(sslError("certificate serial"));
  // Clearing the top bit (0xC3 becomes 0x43) keeps the DER integer positive without an extra
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so a device whose clock runs slightly behind still accepts a fresh
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  // Must come before the extensions, because the subject key identifier hashes this public key.
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = "Vormel host " + (dnsNames.size() > 1 ? dnsNames[1] : std::string("localhost"));
  // X.509 limits a common name to 64 characters; the prefix uses 12, leaving 52 for the host name.
  cn.resize(std::min<size_t>(cn.size(), 64));
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vormel"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& a : ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + a);
  // Its own authority, so that a device that trusts this one certificate
  // (a phone's profile, a client's CA file) accepts it for these names.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:TRUE,pathlen:0")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature,keyCertSign")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_subject_key_identifier, std::string("hash")},
                            std::pair{NID_subject_alt_name, san}}) {
    // Only the alternative names can be empty, when both lists are; the extension is then left
    // out.
    if (value.empty()) continue;
    if (auto st = addExtension(cert.get(), nid, value); !st) return st;
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail(sslError("sign certificate"));

  Bio keyOut(BIO_new(BIO_s_mem()));
  Bio certOut(BIO_new(BIO_s_mem()));
  if (!keyOut || !certOut || PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certOut.get(), cert.get()) != 1) {
    return fail(sslError("encode certificate"));
  }
  std::string keyPem = bioText(keyOut.get());
  auto wroteKey = atomicReplace(keyFile, keyPem, 0600);
  // Wiped before the write result is checked, so the failure path clears this copy of the key too.
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  if (!wroteKey) return fail(Error::wrap(fmt::format("write {}", keyFile), wroteKey.error()));
  if (auto st = atomicReplace(certFile, bioText(certOut.get()), 0644); !st) {
    return fail(Error::wrap(fmt::format("write {}", certFile), st.error()));
  }
  return {};
}

Result<std::string> certificateFingerprint(const std::string& certFile) {
  Bio in(BIO_new_file(certFile.c_str(), "r"));
  if (!in) return fail(sslError(fmt::format("open certificate {}", certFile)));
  Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(sslError(fmt::format("read certificate {}", certFile)));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return fail(sslError("certificate digest"));
  std::string out;
  // The 32 digest bytes give 95 characters: 64 digits and 31 colons.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i == 0 ? "" : ":", md[i]);
  return out;
}

std::vector<std::string> localDnsNames() {
  std::vector<std::string> names = {"localhost"};
  char host[256] = {};
  // The zeroed last byte is never offered to gethostname, so a truncated name still ends in NUL.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    std::string h = host;
    if (h != "localhost") names.push_back(h);
    // Host "box" yields localhost, box, box.local; "box.lan" yields localhost, box.lan.
    if (h.find('.') == std::string::npos && h != "localhost") names.push_back(h + ".local");
  }
  return names;
}

std::vector<std::string> localIpAddresses() {
  std::vector<std::string> out = {"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the loopback addresses alone are returned.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface entry may carry no address, so the null test must precede the family checks.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(a6)) continue;  // a zone is not part of a certificate's address
      ::inet_ntop(AF_INET6, a6, text, sizeof text);
    } else {
      continue;
    }
    // The loopback interface usually repeats the addresses seeded above, and two interfaces can
    // share one.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vormel::net
