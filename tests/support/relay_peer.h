// A scripted Cloud Connect host and plain HTTP requests, for tests of the
// relay: the host side speaks the control-channel and data-connection
// messages by hand so that tests can also say the wrong things.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "net/websocket.h"
#include "protocol/cloud_id.h"

namespace vormel::testing {

using Json = nlohmann::json;

inline std::optional<Json> readJson(net::MessageConn& c, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  c.setReadDeadline(std::chrono::steady_clock::now() + wait);
  auto m = c.readMessage();
  if (!m || m->type != net::kTextMessage) return std::nullopt;
  auto j = Json::parse(m->data.begin(), m->data.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

inline bool writeJson(net::MessageConn& c, const Json& j) {
  const std::string s = j.dump();
  return c.writeMessage(net::kTextMessage, crypto::bytesOf(s)).has_value();
}

// True when the peer ends the connection within wait (a read fails for
// another reason than the deadline).
inline bool closedByPeer(net::MessageConn& c, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  c.setReadDeadline(std::chrono::steady_clock::now() + wait);
  for (;;) {
    auto m = c.readMessage();
    if (!m) return !m.error().is(net::kTimeoutError);
  }
}

// relay: "host:port" (plain) or a URL base "wss://host:port".
inline Result<std::unique_ptr<net::WebSocketConn>> dial(const std::string& relay, const std::string& path) {
  if (relay.find("://") != std::string::npos) return net::dialWebSocketUrl(relay + path, std::chrono::seconds(10));
  return net::dialWebSocket(relay, path, std::chrono::seconds(10));
}

struct ScriptedHost {
  crypto::Ed25519PrivateKey key{};
  std::string relayAddr;
  std::unique_ptr<net::WebSocketConn> ctrl;
  Json registered;  // the relay's answer to auth
  std::string id() const { return protocol::fingerprint(crypto::ed25519PublicHalf(key)); }

  // Connects and answers the challenge with a signature by `signer` (this
  // host's own key unless a test lies) for the public key `claimed`.
  static ScriptedHost connect(const std::string& relayAddr, std::optional<crypto::Ed25519PrivateKey> key = {},
                              std::optional<crypto::Ed25519PublicKey> claimed = {}) {
    ScriptedHost h;
    h.relayAddr = relayAddr;
    h.key = key ? *key : *crypto::generateEd25519();
    auto c = dial(relayAddr, "/host");
    if (!c) return h;
    h.ctrl = std::move(*c);
    auto challenge = readJson(*h.ctrl);
    if (!challenge || challenge->value("type", "") != "challenge") return h;
    auto nonce = crypto::base64Decode(challenge->value("nonce", ""));
    if (!nonce) return h;
    auto sig = crypto::ed25519Sign(h.key, *nonce);
    auto pub = crypto::ed25519PublicHalf(h.key);
    std::span<const uint8_t> shown = claimed ? std::span<const uint8_t>(*claimed) : std::span<const uint8_t>(pub);
    writeJson(*h.ctrl, {{"type", "auth"}, {"pubkey", crypto::base64Encode(shown)}, {"sig", crypto::base64Encode(*sig)}});
    if (auto r = readJson(*h.ctrl)) h.registered = *r;
    return h;
  }

  // The next "dial" on the control channel.
  std::optional<Json> nextDial(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (;;) {
      auto j = readJson(*ctrl, wait);
      if (!j) return std::nullopt;
      if (j->value("type", "") == "dial") return j;
    }
  }

  // Opens a data connection and greets with token.
  std::unique_ptr<net::WebSocketConn> openData(const std::string& token) {
    auto c = dial(relayAddr, "/d");
    if (!c) return nullptr;
    if (!writeJson(**c, {{"type", "data-hello"}, {"token", token}})) return nullptr;
    return std::move(*c);
  }
};

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One GET request (with extra header lines) over a fresh connection.
inline HttpReply httpGet(const std::string& addr, const std::string& path, const std::string& extraHeaders = "") {
  HttpReply r;
  auto s = net::TcpStream::dial(addr, std::chrono::seconds(10));
  if (!s) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  std::span<const uint8_t> parts[1] = {crypto::bytesOf(req)};
  if (!(*s)->writeAll(parts, deadline)) return r;
  std::string all;
  for (;;) {
    uint8_t buf[4096];
    auto n = (*s)->readSome(buf, sizeof buf, deadline);
    if (!n) break;
    all.append(reinterpret_cast<char*>(buf), *n);
  }
  auto end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

// A WebSocket upgrade request's answer when the server refuses it.
inline HttpReply upgradeRefusal(const std::string& addr, const std::string& path) {
  return httpGet(addr, path,
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
}

}  // namespace vormel::testing
