#include "client/lib/session_client.h"

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "protocol/handshake.h"
#include "net/websocket.h"

namespace vormel::client {
namespace {

// The handshake version this process speaks: 2 until a host refuses it, then
// 1 for every later connection (bulk lanes dial many).
std::atomic<uint8_t> gVersion{protocol::kProtocolVersion2};

Result<std::unique_ptr<protocol::SecureChannel>> dialOnce(const DialOptions& opts, uint8_t version) {
  // "ws://" and "wss://" name a base URL, such as a relay's
  // "wss://relay.example/c/<host ID>"; the path goes after it.
  const std::string path = opts.tools ? "/ws/transfer" : opts.path;
  std::string base = opts.hostPort;
  while (base.ends_with('/')) base.pop_back();
  auto ws = base.find("://") != std::string::npos ? net::dialWebSocketUrl(base + path, opts.timeout)
                                                  : net::dialWebSocket(opts.hostPort, path, opts.timeout);
  if (!ws) return fail(ws.error());
  (*ws)->setReadDeadline(std::chrono::steady_clock::now() + opts.timeout);
  auto ch = protocol::performHandshakeClient(std::move(*ws), opts.password, version);
  if (!ch) return fail(ch.error());
  (*ch)->setReadDeadline({});
  return ch;
}

}  // namespace

Result<std::unique_ptr<protocol::SecureChannel>> dialSession(const DialOptions& opts) {
  uint8_t version = opts.allowV1 ? gVersion.load() : protocol::kProtocolVersion2;
  auto ch = dialOnce(opts, version);
  if (!ch && version == protocol::kProtocolVersion2 && opts.allowV1 &&
      ch.error().is(protocol::kVersion2Refused)) {
    // Only a host that speaks version 1 alone ends the connection without
    // any answer. Say so: version 1 lets an eavesdropper test passwords.
    if (gVersion.exchange(protocol::kProtocolVersion) == protocol::kProtocolVersion2) {
      std::fprintf(stderr,
                   "vormel-client: the host refused handshake version 2; falling back to version 1 "
                   "(an eavesdropper can test password guesses against it; update the host)\n");
    }
    ch = dialOnce(opts, protocol::kProtocolVersion);
  }
  if (!ch) return fail(ch.error());
  // The host lets a version 1 newcomer take a live session over only once
  // one of its frames has decrypted, which proves the password; asking for
  // the lists, as the web client does, is that proof and harmless otherwise.
  if (opts.tools) {
    // A tools session: shells and transfers beside the live viewer.
    std::string_view hello = R"({"type":"tools-session"})";
    if (auto st = (*ch)->writeMessage(net::kTextMessage, crypto::bytesOf(hello)); !st) return fail(st.error());
  } else if (opts.path == "/ws") {
    std::string_view hello = R"({"type":"list"})";
    if (auto st = (*ch)->writeMessage(net::kTextMessage, crypto::bytesOf(hello)); !st) return fail(st.error());
  }
  return ch;
}

Result<std::vector<nlohmann::json>> describeHost(protocol::SecureChannel& ch, std::chrono::milliseconds timeout) {
  std::string_view ask = R"({"type":"describe"})";
  if (auto st = ch.writeMessage(net::kTextMessage, crypto::bytesOf(ask)); !st) return fail(st.error());
  ch.setReadDeadline(std::chrono::steady_clock::now() + timeout);
  const std::string wanted[] = {"host-info", "monitors", "windows"};
  std::vector<nlohmann::json> out(3);
  size_t have = 0;
  while (have < 3) {
    auto m = ch.readMessage();
    if (!m) return fail(Error::wrap("waiting for the host's description", m.error()));
    if (m->type != net::kTextMessage) continue;
    auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
    if (!j.is_object()) continue;
    const std::string type = j.value("type", "");
    if (type == "error") return fail("host: " + j.value("msg", ""));
    for (size_t i = 0; i < 3; ++i) {
      if (type == wanted[i] && out[i].is_null()) {
        out[i] = std::move(j);
        ++have;
        break;
      }
    }
  }
  ch.setReadDeadline({});
  return out;
}

std::string explainDialError(const std::string& why) {
  if (why.find("serverTag mismatch") != std::string::npos) {
    return "wrong password: the host did not accept it (" + why + ")";
  }
  return why;
}

}  // namespace vormel::client
