// A native viewer for integration tests: an authenticated session with a
// host process and the few reads tests need (the next control message of a
// type, the next video frame).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/lib/session_client.h"
#include "base/crypto.h"
#include "protocol/secure_channel.h"
#include "support/host_process.h"

namespace vormel::testing {

class TestViewer {
 public:
  using Clock = std::chrono::steady_clock;

  TestViewer(const HostProcess& host, const std::string& password, const std::string& path = "/ws") {
    client::DialOptions d;
    d.hostPort = host.addr();
    d.password = password;
    d.path = path;
    auto c = client::dialSession(d);
    if (c) {
      ch = std::move(*c);
    } else {
      error = c.error().message();
    }
  }

  bool connected() const { return ch != nullptr; }

  bool send(const nlohmann::json& j) {
    std::string s = j.dump();
    return ch && ch->writeMessage(net::kTextMessage, crypto::bytesOf(s)).has_value();
  }

  // The next control message of `type`, skipping video and other messages.
  std::optional<nlohmann::json> nextJSON(const std::string& type,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!ch) return std::nullopt;
    ch->setReadDeadline(Clock::now() + timeout);
    for (;;) {
      auto m = ch->readMessage();
      if (!m) return std::nullopt;
      if (m->type != net::kTextMessage) continue;
      auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
  }

  // The next video frame message (21-byte header and access unit).
  std::optional<std::vector<uint8_t>> nextFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!ch) return std::nullopt;
    ch->setReadDeadline(Clock::now() + timeout);
    for (;;) {
      auto m = ch->readMessage();
      if (!m) return std::nullopt;
      if (m->type == net::kBinaryMessage) return std::move(m->data);
    }
  }

  // Sends "input-sync" and waits for its "input-ack": every input message
  // sent before it has been handled by the host.
  bool sync(int id) {
    if (!send({{"type", "input-sync"}, {"id", id}})) return false;
    for (;;) {
      auto ack = nextJSON("input-ack");
      if (!ack) return false;
      if (ack->value("id", -1) == id) return true;
    }
  }

  std::unique_ptr<protocol::SecureChannel> ch;
  std::string error;  // why the connection failed
};

}  // namespace vormel::testing
