#include "host/listener.h"


#include "base/log.h"
#include "host/availability.h"
#include "host/config.h"
#include "host/context.h"
#include "host/listener_tls.h"
#include "host/session.h"
#include "host/video/watch.h"
#include "net/http.h"

namespace vormel::host {
namespace {

// "/ws" (sessions), "/ws/transfer" (transfer chunks and bulk lanes) and
// "/ws/watch" (watchers of the live picture).
// Until a peer has proved the password it may send only handshake-sized
// messages; each route raises the limit after the handshake.
void addProductRoutes(const HostContext& host, net::Routes& routes) {
  net::UpgradeRoute session;
  session.readLimit = kPreAuthReadLimit;
  session.handler = [&host](std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo&) {
    handleWS(host, std::move(conn));
  };
  session.onUpgradeError = [](const Error& e) { VLOG("upgrade error: {}", e.message()); };
  routes.upgrades["/ws"] = std::move(session);
  net::UpgradeRoute transfer;
  transfer.readLimit = kPreAuthReadLimit;
  transfer.handler = [&host](std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo&) {
    handleTransferWS(host, std::move(conn));
  };
  transfer.onUpgradeError = [](const Error& e) { VLOG("transfer ws upgrade error: {}", e.message()); };
  routes.upgrades["/ws/transfer"] = std::move(transfer);
  net::UpgradeRoute watch;
  watch.readLimit = kPreAuthReadLimit;
  watch.handler = [&host](std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo&) {
    serveWatcher(host, std::move(conn));
  };
  watch.onUpgradeError = [](const Error& e) { VLOG("watch ws upgrade error: {}", e.message()); };
  routes.upgrades["/ws/watch"] = std::move(watch);
}

}  // namespace

Status start(const HostContext& host, const std::string& addr, std::stop_token stop,
             const std::function<void(const Result<int>&)>& listened) {
  auto server = net::HttpServer::listen(addr);
  if (!server) {
    if (listened) listened(fail(server.error()));
    return fail(server.error());
  }
  // The same port speaks TLS: browsers on other machines need https for a
  // secure context. A certificate that cannot be made or loaded stops the
  // start with its cause rather than serving without it (and the worker
  // exits: it would serve nobody).
  auto tls = prepareListenerTls(host.settings);
  if (!tls) {
    Error e = Error::wrap("tls", tls.error());
    if (listened) listened(fail(e));
    return fail(e);
  }
  if (listened) listened(static_cast<int>((*server)->port()));
  VLOG("Vormel server starting on http://{}", addr);
  VLOG("TLS on the same port (https://): {} certificate {}", tls->created ? "created" : "using", tls->certFile);
  VLOG("TLS certificate SHA-256 fingerprint {}", tls->fingerprint);
  // The port actually bound ("--addr 127.0.0.1:0" asks for any free one);
  // scripts and tests read it from this line.
  VLOG("listening on {}:{}", addr.substr(0, addr.rfind(':')), (*server)->port());
  if (auto pw = host.settings.handshakePassword(); !pw) {
    VLOG("Auth: {}", pw.error().message());
  } else if (!pw->empty()) {
    VLOG("Auth: ENABLED (ECDH + HMAC handshake)");
  } else {
    VLOG("Auth: DISABLED (no password in {}) — anyone can connect", host.settings.path());
  }
  net::Routes routes;
  routes.files = host.webFiles;
  routes.admission = host.admission;
  routes.tls = tls->context;
  routes.tlsMode = net::TlsMode::kSniff;
  addProductRoutes(host, routes);
  // The machine stays reachable on AC power while the listener serves; the
  // hold is released before start returns.
  auto stopAvailability = startServerAvailability(host.desktop.power, host.settings);
  Status served = (*server)->serve(stop, std::move(routes));
  stopAvailability();
  return served;
}

}  // namespace vormel::host
