#include "client/lib/session_client.h"

#include "protocol/handshake.h"
#include "net/websocket.h"

namespace vormel::client {

Result<std::unique_ptr<protocol::SecureChannel>> dialSession(const DialOptions& opts) {
  auto ws = net::dialWebSocket(opts.hostPort, opts.path, opts.timeout);
  if (!ws) return fail(ws.error());
  (*ws)->setReadDeadline(std::chrono::steady_clock::now() + opts.timeout);
  auto ch = protocol::performHandshakeClient(std::move(*ws), opts.password);
  if (!ch) return fail(ch.error());
  (*ch)->setReadDeadline({});
  return ch;
}

}  // namespace vormel::client
