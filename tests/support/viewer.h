// A native viewer for tests: an authenticated session with a host (dialled,
// or over a connection the test built itself) and the reads tests need: the
// next control message matching a condition, the next video frame, the end
// of the connection. Every read has a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "client/lib/session_client.h"
#include "net/message_conn.h"
#include "protocol/handshake.h"
#include "protocol/secure_channel.h"
#include "support/host_process.h"

namespace vormel::testing {

class TestViewer {
 public:
  using Clock = std::chrono::steady_clock;
  using Json = nlohmann::json;

  // Dials the host at path and runs the handshake with password.
  TestViewer(const HostProcess& host, const std::string& password, const std::string& path = "/ws") {
    client::DialOptions d;
    d.hostPort = host.addr();
    d.password = password;
    d.path = path;
    take(client::dialSession(d));
  }
  // Runs the client handshake over a connection the test made (one that
  // records or alters frames, say).
  TestViewer(std::unique_ptr<net::MessageConn> conn, const std::string& password) {
    take(protocol::performHandshakeClient(std::move(conn), password));
  }
  TestViewer(TestViewer&&) = default;
  TestViewer& operator=(TestViewer&&) = default;

  bool connected() const { return ch != nullptr; }

  bool send(const Json& j) {
    std::string s = j.dump();
    return ch && ch->writeMessage(net::kTextMessage, crypto::bytesOf(s)).has_value();
  }

  // The next control message (a JSON object) for which pred holds, reading
  // past video and other messages; nullopt when the connection ends or
  // nothing matches within timeout.
  std::optional<Json> nextJSONWhere(const std::function<bool(const Json&)>& pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!ch) return std::nullopt;
    ch->setReadDeadline(Clock::now() + timeout);
    for (;;) {
      auto m = ch->readMessage();
      if (!m) {
        lastError = m.error().message();
        return std::nullopt;
      }
      if (m->type != net::kTextMessage) continue;
      auto j = Json::parse(m->data.begin(), m->data.end(), nullptr, false);
      if (j.is_object() && pred(j)) return j;
    }
  }
  // The next control message of `type`.
  std::optional<Json> nextJSON(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return nextJSONWhere([&](const Json& j) { return j.value("type", "") == type; }, timeout);
  }
  // The next control message of one of types.
  std::optional<Json> nextOf(std::initializer_list<std::string> types,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return nextJSONWhere(
        [&](const Json& j) {
          const std::string t = j.value("type", "");
          for (const auto& want : types) {
            if (t == want) return true;
          }
          return false;
        },
        timeout);
  }

  // The next video frame message (header and access unit).
  std::optional<std::vector<uint8_t>> nextFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!ch) return std::nullopt;
    ch->setReadDeadline(Clock::now() + timeout);
    for (;;) {
      auto m = ch->readMessage();
      if (!m) {
        lastError = m.error().message();
        return std::nullopt;
      }
      if (m->type == net::kBinaryMessage) return std::vector<uint8_t>(m->data.begin(), m->data.end());
    }
  }

  // True when the host ends the connection within timeout (a read fails for
  // another reason than the deadline).
  bool closedByHost(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!ch) return false;
    ch->setReadDeadline(Clock::now() + timeout);
    for (;;) {
      auto m = ch->readMessage();
      if (!m) return m.error().message().find("timeout") == std::string::npos;
    }
  }

  // Sends "input-sync" and waits for its "input-ack": every input message
  // sent before it has been handled by the host.
  bool sync(int id) {
    if (!send({{"type", "input-sync"}, {"id", id}})) return false;
    return nextJSONWhere([&](const Json& j) { return j.value("type", "") == "input-ack" && j.value("id", -1) == id; })
        .has_value();
  }

  std::unique_ptr<protocol::SecureChannel> ch;
  std::string error;      // why the connection failed
  std::string lastError;  // why the last read ended without a message

 private:
  void take(Result<std::unique_ptr<protocol::SecureChannel>> c) {
    if (c) {
      ch = std::move(*c);
    } else {
      error = c.error().message();
    }
  }
};

}  // namespace vormel::testing
