#include "host/listener.h"

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "host/availability.h"
#include "host/config.h"
#include "host/desktop.h"
#include "host/listener_tls.h"
#include "host/session.h"
#include "net/http.h"

namespace vormel::host {
namespace {

std::atomic<const net::EmbeddedFile*> gWebFS{nullptr};

std::mutex limitsMu;
net::AdmissionLimits gLimits;  // under limitsMu

// "/ws" (sessions) and "/ws/transfer" (transfer chunks and bulk lanes).
// Until a peer has proved the password it may send only handshake-sized
// messages; each route raises the limit after the handshake.
void addProductRoutes(net::Routes& routes, const ICESource& relayICE) {
  net::UpgradeRoute session;
  session.readLimit = kPreAuthReadLimit;
  session.handler = [relayICE](std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo&) {
    handleWS(std::move(conn), relayICE);
  };
  session.onUpgradeError = [](const Error& e) { VLOG("upgrade error: {}", e.message()); };
  routes.upgrades["/ws"] = std::move(session);
  net::UpgradeRoute transfer;
  transfer.readLimit = kPreAuthReadLimit;
  transfer.handler = [](std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo&) {
    handleTransferWS(std::move(conn));
  };
  transfer.onUpgradeError = [](const Error& e) { VLOG("transfer ws upgrade error: {}", e.message()); };
  routes.upgrades["/ws/transfer"] = std::move(transfer);
}

}  // namespace

void setAdmissionLimits(const net::AdmissionLimits& limits) {
  std::lock_guard lock(limitsMu);
  gLimits = limits;
}

net::AdmissionLimits admissionLimits() {
  std::lock_guard lock(limitsMu);
  return gLimits;
}

void setWebFS(const net::EmbeddedFile* files) { gWebFS.store(files); }

Status start(const std::string& addr, std::stop_token stop) { return start(addr, stop, {}, {}); }

Status start(const std::string& addr, std::stop_token stop, const std::function<void(const Status&)>& listened,
             const ICESource& relayICE) {
  auto server = net::HttpServer::listen(addr);
  if (!server) {
    if (listened) listened(fail(server.error()));
    return fail(server.error());
  }
  // The same port speaks TLS: browsers on other machines need https for a
  // secure context. A certificate that cannot be made or loaded stops the
  // start with its cause rather than serving without it (and the worker
  // exits: it would serve nobody).
  auto tls = prepareListenerTls();
  if (!tls) {
    Error e = Error::wrap("tls", tls.error());
    if (listened) listened(fail(e));
    return fail(e);
  }
  if (listened) listened(Status{});
  VLOG("Vormel server starting on http://{}", addr);
  VLOG("TLS on the same port (https://): {} certificate {}", tls->created ? "created" : "using", tls->certFile);
  VLOG("TLS certificate SHA-256 fingerprint {}", tls->fingerprint);
  // The port actually bound ("--addr 127.0.0.1:0" asks for any free one);
  // scripts and tests read it from this line.
  VLOG("listening on {}:{}", addr.substr(0, addr.rfind(':')), (*server)->port());
  if (auto pw = loadHandshakePassword(); !pw) {
    VLOG("Auth: {}", pw.error().message());
  } else if (!pw->empty()) {
    VLOG("Auth: ENABLED (ECDH + HMAC handshake)");
  } else {
    VLOG("Auth: DISABLED (no password in {}) — anyone can connect", iniPathOrDefault());
  }
  net::Routes routes;
  routes.files = gWebFS.load();
  routes.admission = admissionLimits();
  routes.tls = tls->context;
  routes.tlsMode = net::TlsMode::kSniff;
  addProductRoutes(routes, relayICE);
  // The machine stays reachable on AC power while the listener serves; the
  // hold is released before start returns.
  auto stopAvailability = startServerAvailability(powerHooks());
  Status served = (*server)->serve(stop, std::move(routes));
  stopAvailability();
  return served;
}

}  // namespace vormel::host
