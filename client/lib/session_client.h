// The viewer side of a session: dial the host, run the handshake in the
// client role and exchange messages over the secure channel.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "protocol/secure_channel.h"

namespace vormel::client {

struct DialOptions {
  std::string hostPort = "127.0.0.1:8080";
  std::string path = "/ws";
  std::string password;
  std::chrono::milliseconds timeout{10000};
  // Falls back to handshake version 1 when the host refuses version 2
  // (said once on standard error); false refuses such a host instead.
  bool allowV1 = true;
};

// A connected, authenticated channel to the host (handshake version 2, or
// 1 with a host that speaks only that). On "/ws" it has already
// sent {"type": "list"}, so the host has seen the password proved and this
// viewer has taken over any live session.
Result<std::unique_ptr<protocol::SecureChannel>> dialSession(const DialOptions& opts);

}  // namespace vormel::client
