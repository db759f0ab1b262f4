// A whole-message connection: the WebSocket as the secure channel and the
// handshake see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vormel::net {

inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

struct Message {
  int type = 0;  // kTextMessage or kBinaryMessage
  Bytes data;  // grown without zeroing: the read fills it
};

class MessageConn {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~MessageConn() = default;

  // One whole message; any failure is final for the connection.
  virtual Result<Message> readMessage() = 0;
  // Sends one message made of the concatenation of parts (one copy-free
  // gather write where the transport allows it). Writers are serialised by
  // the connection.
  virtual Status writeMessage(int type, std::span<const std::span<const uint8_t>> parts) = 0;
  Status writeMessage(int type, std::span<const uint8_t> data) {
    std::span<const uint8_t> parts[1] = {data};
    return writeMessage(type, parts);
  }
  // Closes the network connection at once (no closing handshake); a read or
  // write blocked on another thread then fails. Safe from any thread, twice.
  virtual void close() = 0;
  // time_point{} clears the deadline. A read or write that is still blocked
  // when its deadline passes fails.
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteDeadline(Clock::time_point t) = 0;
};

// A connection whose writes take a deadline: a MessageConn, or a channel
// layered over one (the secure channel).
template <class C>
concept WriteDeadlines = requires(C& c, MessageConn::Clock::time_point t) { c.setWriteDeadline(t); };

// Runs `write` (a write on conn: a message, a WebSocket ping) with conn's
// write deadline at `deadline`, then clears the deadline, so that no later
// write inherits it.
template <WriteDeadlines C, class Write>
Status writeWithin(C& conn, MessageConn::Clock::time_point deadline, Write&& write) {
  conn.setWriteDeadline(deadline);
  Status s = std::forward<Write>(write)();
  conn.setWriteDeadline({});
  return s;
}

// Sends one message that must be on the wire by `deadline`.
template <WriteDeadlines C>
Status writeWithin(C& conn, int type, std::span<const uint8_t> data, MessageConn::Clock::time_point deadline) {
  return writeWithin(conn, deadline, [&] { return conn.writeMessage(type, data); });
}

}  // namespace vormel::net
