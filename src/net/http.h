// An HTTP listener: static client files on "/", and the WebSocket routes
// and pages its owner registers (net knows none of them).
//
// Every connection is served on a thread of its own; the server owns and
// joins those threads. With a poller in the routes, a connection gets its
// thread only once its first request head is whole, and waits for it
// parked on the poller. A request head must arrive whole within the header
// deadline: the first one counted from the accept, a TLS handshake before it
// included, each later one of a kept-alive connection from the end of the
// previous response. After the upgrade a session lives as long as its
// connection, and the session's own read deadline ends dead ones.
//
// Admission: a connection counts as unauthenticated from its accept until
// its route proves the peer knows the password (WebSocketConn::
// markAuthenticated) or it ends. Past the cap per source address a new
// connection is closed at accept with a log line. Past the cap in all, a
// newcomer from a source that holds fewer such connections than the source
// holding the most takes the place of that source's oldest one (closed, with
// a log line); one from the source holding the most is closed at accept. So
// idle or stalled strangers cannot take every thread and descriptor, and
// however many they hold, a viewer from another address still gets in.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "net/proxy_header.h"
#include "net/web_assets.h"
#include "net/websocket.h"

namespace vormel::net {

class TlsContext;
class Poller;

// What a port speaks: plain HTTP, both (the first byte of each connection
// tells a TLS ClientHello from a plain request), or TLS only.
enum class TlsMode { kOff, kSniff, kRequired };

struct AdmissionLimits {
  // For each whole request head; the first one's counts from the accept.
  std::chrono::milliseconds headerDeadline{10000};
  size_t perSource = 16;  // unauthenticated connections from one address
  size_t total = 64;      // unauthenticated connections in all
};

// What the owner's own routes see of a request.
struct RequestInfo {
  std::string path;  // the target without its query
  std::string peer;  // the client's address ("127.0.0.1", "::1"); "" when unknown
  std::string authorization;  // the Authorization header; "" when none
};

// A response the owner makes itself instead of the static files.
struct PageReply {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A WebSocket route of the owner's: the handler and the largest message it
// accepts, or a refusal answered instead of the upgrade.
struct UpgradeRoute {
  std::function<void(std::unique_ptr<WebSocketConn>, const RequestInfo&)> handler;
  size_t readLimit = 4096;
  std::optional<PageReply> refusal;
  // Told why an upgrade on this route failed, after the 400 has gone out;
  // unset, the server logs "ws upgrade error on PATH: why".
  std::function<void(const Error&)> onUpgradeError;
};

struct Routes {
  // WebSocket routes by exact path ("/ws"): every request for one of these
  // paths is taken for an upgrade, and answered 400 when it is not a valid
  // one. Asked first.
  std::map<std::string, UpgradeRoute, std::less<>> upgrades;
  // The web root: compiled-in files, or when null the directory diskRoot.
  const EmbeddedFile* files = nullptr;
  std::string diskRoot = "web";
  AdmissionLimits admission;
  // Further routes, asked before the static files. `upgradeRoute` is asked
  // for every WebSocket upgrade of a path not in `upgrades`; `page` for
  // every other GET or HEAD request. nullopt leaves the request to the next
  // route and finally the static files.
  std::function<std::optional<UpgradeRoute>(const RequestInfo&)> upgradeRoute;
  std::function<std::optional<PageReply>(const RequestInfo&)> page;
  // TLS for the listener; tlsMode other than kOff needs tls.
  std::shared_ptr<TlsContext> tls;
  TlsMode tlsMode = TlsMode::kOff;
  // Proxies trusted to say who their clients are. A connection from an
  // address in proxyProtocolFrom must open with a PROXY protocol header
  // (version 1 or 2, as TCP balancers send it; needs a poller), whose
  // source is the client's address from then on; a request from an
  // address in forwardedFrom (a TLS-terminating HTTP proxy) names its client
  // in Forwarded or X-Forwarded-For. Nobody else's word is taken. Until
  // the client is known, a proxy's connections count against the total of
  // unauthenticated connections only.
  AddressSet proxyProtocolFrom;
  AddressSet forwardedFrom;
  // Peers the admission limits do not count (a cluster's own nodes on its
  // internal port).
  AddressSet unlimitedFrom;
  // Where a new connection waits for its first request head (the TLS
  // handshake included) without a thread of its own; it gets its thread
  // once the head is whole. Null: every connection has its thread from the
  // accept. Must outlive serve().
  Poller* poller = nullptr;
};

class HttpServer {
 public:
  ~HttpServer();
  // Opens the TCP listener on "host:port" ("0.0.0.0:8080", ":0" for any port).
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& addr);
  uint16_t port() const { return port_; }
  // Serves until stop is requested (returns success) or accepting fails.
  // On return every connection has been closed and its thread joined.
  Status serve(std::stop_token stop, Routes routes);

 private:
  explicit HttpServer(int fd, uint16_t port);
  int fd_;
  uint16_t port_;
};

// Serves one connection on the calling thread: HTTP requests until a
// WebSocket upgrade (handed to its route) or the end of the connection.
// onAuthenticated, if set, is handed to the upgraded connection, and peer
// (the remote address) becomes its peerAddress().
void serveHttpConnection(std::unique_ptr<ByteStream> stream, const Routes& routes,
                         std::function<void()> onAuthenticated = {}, std::string peer = {});

// Content type for a file name.
const char* contentTypeFor(std::string_view path);

}  // namespace vormel::net
