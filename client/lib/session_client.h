// The viewer side of a session: dial the host, run the handshake in the
// client role and exchange messages over the secure channel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "protocol/secure_channel.h"

namespace vormel::client {

struct DialOptions {
  // "host:port", or a base URL "ws://..." / "wss://..." (a relay's
  // "wss://relay.example/c/<host ID>") that the path is appended to.
  std::string hostPort = "127.0.0.1:8080";
  std::string path = "/ws";
  std::string password;
  std::chrono::milliseconds timeout{10000};
  // A tools session: shells and transfers without a picture, beside the
  // host's live viewer instead of in its place (dialled on "/ws/transfer").
  bool tools = false;
  // Falls back to handshake version 1 when the host refuses version 2
  // (said once on standard error); false refuses such a host instead.
  bool allowV1 = true;
};

// A connected, authenticated channel to the host (handshake version 2, or
// 1 with a host that speaks only that). On "/ws" it has already
// sent {"type": "list"}, so the host has seen the password proved and this
// viewer has taken over any live session. A tools session has sent its
// hello and leaves the live session alone.
Result<std::unique_ptr<protocol::SecureChannel>> dialSession(const DialOptions& opts);

// On a tools session: asks the host to describe itself and returns its
// "host-info", "monitors" and "windows" messages, in that order, or the
// host's error. Other messages are skipped; the wait ends at `timeout`.
Result<std::vector<nlohmann::json>> describeHost(protocol::SecureChannel& ch, std::chrono::milliseconds timeout);

// A failed dial in words a user acts on: the handshake's tag check fails
// exactly when the two sides hold different passwords.
std::string explainDialError(const std::string& why);

}  // namespace vormel::client
