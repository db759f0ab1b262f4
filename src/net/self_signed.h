// The listener's own certificate: an ECDSA P-256 key and a self-signed
// certificate naming the host's names and addresses, made once at first
// start, and the SHA-256 fingerprint users compare when they trust it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vormel::net {

// Writes a new key (mode 0600) and a self-signed certificate (0644), valid
// for ten years, with dnsNames and ipAddresses as subject alternative names.
// Each file is written to a temporary name and renamed, key first.
Status createSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                   const std::vector<std::string>& dnsNames,
                                   const std::vector<std::string>& ipAddresses);

// SHA-256 over the DER of the first certificate in a PEM file, as upper-case
// hexadecimal pairs joined by ':'.
Result<std::string> certificateFingerprint(const std::string& certFile);

// This machine's names ("localhost", the host name, and the host name with
// ".local" when it has no dot) and its interface addresses (IPv4 and IPv6,
// loopback included, link-local IPv6 left out).
std::vector<std::string> localDnsNames();
std::vector<std::string> localIpAddresses();

}  // namespace vormel::net
