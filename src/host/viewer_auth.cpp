#include "host/viewer_auth.h"

#include "host/auth_throttle.h"
#include "host/config.h"
#include "host/context.h"
#include "net/websocket.h"
#include "protocol/handshake.h"

namespace vormel::host {

std::string authSource(net::MessageConn& conn, const std::string& relayViewer) {
  if (!relayViewer.empty()) return relayViewer;
  auto* ws = dynamic_cast<net::WebSocketConn*>(&conn);
  if (ws != nullptr && !ws->peerAddress().empty()) return ws->peerAddress();
  return "unknown";
}

Result<ViewerAuth> authenticateViewer(const HostContext& host, std::unique_ptr<net::MessageConn> conn,
                                      const std::string& source) {
  auto password = host.settings.handshakePassword();
  if (!password) {
    conn->close();
    return fail(password.error());
  }
  AuthThrottle& throttle = *host.authThrottle;
  net::MessageConn* raw = conn.get();
  protocol::ServerHandshakeOptions opts;
  opts.allowV1 = host.settings.allowHandshakeV1();
  opts.beforeReply = [&](uint8_t) {
    auto turn = throttle.reserve(source);
    if (!turn) return false;  // the throttle logged why
    if (*turn <= Clock::time_point::clock::now()) return true;
    // The wait is a read that must time out: the peer has nothing to send
    // before message 2, and a server shutdown ends the read at once.
    raw->setReadDeadline(*turn);
    auto early = raw->readMessage();
    raw->setReadDeadline({});
    return !early && early.error().is(net::kTimeoutError);
  };
  protocol::ServerHandshakeInfo info;
  auto channel = protocol::performHandshakeServer(std::move(conn), *password, opts, &info);
  if (!channel) {
    if (info.answered) throttle.failed(source);
    return fail(channel.error());
  }
  // Anyone proves an empty password: that makes no source known.
  const bool remember = !password->empty();
  if (info.proven) throttle.succeeded(source, remember);
  return ViewerAuth{std::move(*channel), info.proven, source, host.authThrottle, remember};
}

void settleViewerAuth(const ViewerAuth& auth, bool proved) {
  if (auth.proven) return;
  if (proved) {
    auth.throttle->succeeded(auth.source, auth.remember);
  } else {
    auth.throttle->failed(auth.source);
  }
}

}  // namespace vormel::host
