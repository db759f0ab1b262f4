#include "client/lib/session_client.h"

#include "server/handshake.h"
#include "server/websocket.h"

namespace vormel::client {

Result<std::unique_ptr<server::SecureChannel>> dialSession(const DialOptions& opts) {
  auto ws = server::dialWebSocket(opts.hostPort, opts.path, opts.timeout);
  if (!ws) return fail(ws.error());
  (*ws)->setReadDeadline(std::chrono::steady_clock::now() + opts.timeout);
  auto ch = server::PerformHandshakeClient(std::move(*ws), opts.password);
  if (!ch) return fail(ch.error());
  (*ch)->setReadDeadline({});
  return ch;
}

}  // namespace vormel::client
