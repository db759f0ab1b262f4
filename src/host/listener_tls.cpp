#include "host/listener_tls.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "base/ini.h"
#include "base/paths.h"
#include "host/config.h"
#include "net/self_signed.h"
#include "net/tls.h"

namespace vormel::host {
namespace {

struct Files {
  std::string cert;
  std::string key;
  bool own = false;  // the host's generated pair, not the user's
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<Files> chooseFiles(const Settings& from) {
  const std::string& settings = from.path();
  std::string cert, key;
  if (auto doc = ini::loadFile(settings)) {
    cert = doc->get("tls", "cert");
    key = doc->get("tls", "key");
  } else if (exists(settings)) {
    return fail(Error::wrap(fmt::format("settings {} unreadable", settings), doc.error()));
  }
  if (cert.empty() != key.empty()) {
    return fail(fmt::format("settings {}: [tls] needs both cert and key (or neither, for the host's own)", settings));
  }
  if (!cert.empty()) return Files{cert, key, false};
  std::string dir = settings.substr(0, settings.rfind('/') + 1);  // "" for a bare name
  return Files{dir + "vormel-tls.crt", dir + "vormel-tls.key", true};
}

}  // namespace

Result<ListenerTls> prepareListenerTls(const Settings& settings) {
  auto files = chooseFiles(settings);
  if (!files) return fail(files.error());
  ListenerTls out;
  if (files->own && (!exists(files->cert) || !exists(files->key))) {
    if (auto st = net::createSelfSignedCertificate(files->cert, files->key, net::localDnsNames(),
                                                   net::localIpAddresses());
        !st) {
      return fail(Error::wrap("create the host certificate", st.error()));
    }
    out.created = true;
  }
  auto ctx = net::serverTlsContext(files->cert, files->key);
  if (!ctx) return fail(ctx.error());
  auto fp = net::certificateFingerprint(files->cert);
  if (!fp) return fail(fp.error());
  out.context = std::move(*ctx);
  out.certFile = files->cert;
  out.fingerprint = std::move(*fp);
  return out;
}

Result<std::string> listenerCertFile(const Settings& settings) {
  auto files = chooseFiles(settings);
  if (!files) return fail(files.error());
  if (!exists(files->cert)) {
    return fail(fmt::format("no certificate at {} yet; the host makes one at its first start", files->cert));
  }
  return files->cert;
}

}  // namespace vormel::host
