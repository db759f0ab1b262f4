// TLS for the listener's port: the certificate and key the settings name
// ([tls] cert and key), or else the host's own self-signed pair beside the
// settings ("vormel-tls.crt", "vormel-tls.key" with mode 0600), made at the
// first start and reused afterwards.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "host/config.h"

namespace vormel::net {
class TlsContext;
}

namespace vormel::host {

struct ListenerTls {
  std::shared_ptr<net::TlsContext> context;
  std::string certFile;
  std::string fingerprint;  // SHA-256, "AB:CD:…"
  bool created = false;     // made by this call
};

// Loads (or first makes) the listener's certificate. A settings file that
// cannot be read, a [tls] cert without a key (or the reverse), and files
// that do not load are errors naming the cause.
Result<ListenerTls> prepareListenerTls(const Settings& settings);

// The certificate file the listener uses, without making one: an error when
// there is none yet.
Result<std::string> listenerCertFile(const Settings& settings);

}  // namespace vormel::host
