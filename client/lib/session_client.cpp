#include "client/lib/session_client.h"

#include "base/crypto.h"
#include "protocol/handshake.h"
#include "net/websocket.h"

namespace vormel::client {

Result<std::unique_ptr<protocol::SecureChannel>> dialSession(const DialOptions& opts) {
  // "ws://" and "wss://" name a base URL, such as a relay's
  // "wss://relay.example/c/<host ID>"; the path goes after it.
  const std::string path = opts.tools ? "/ws/transfer" : opts.path;
  std::string base = opts.hostPort;
  while (base.ends_with('/')) base.pop_back();
  auto ws = base.find("://") != std::string::npos ? net::dialWebSocketUrl(base + path, opts.timeout)
                                                  : net::dialWebSocket(opts.hostPort, path, opts.timeout);
  if (!ws) return fail(ws.error());
  (*ws)->setReadDeadline(std::chrono::steady_clock::now() + opts.timeout);
  auto ch = protocol::performHandshakeClient(std::move(*ws), opts.password);
  if (!ch) return fail(ch.error());
  (*ch)->setReadDeadline({});
  // The host lets a newcomer take a live session over only once one of its
  // frames has decrypted, which proves the password; asking for the lists,
  // as the web client does, is that proof and harmless otherwise.
  if (opts.tools) {
    std::string_view hello = R"({"type":"tools-session"})";
    if (auto st = (*ch)->writeMessage(net::kTextMessage, crypto::bytesOf(hello)); !st) return fail(st.error());
  } else if (path == "/ws") {
    std::string_view hello = R"({"type":"list"})";
    if (auto st = (*ch)->writeMessage(net::kTextMessage, crypto::bytesOf(hello)); !st) return fail(st.error());
  }
  return ch;
}

std::string explainDialError(const std::string& why) {
  if (why.find("serverTag mismatch") != std::string::npos) {
    return "wrong password: the host did not accept it (" + why + ")";
  }
  return why;
}

}  // namespace vormel::client
