// The two-message, password-keyed key agreement that opens every viewer
// connection and yields its SecureChannel.
//
// Message 1, client to host (49 bytes): version 0x01, the client's ephemeral
// X25519 public key eC, a 16-byte client nonce nC.
// Message 2, host to client (65 bytes): version 0x01, the host's ephemeral
// public key eS, a 16-byte host nonce nS, and the 16-byte host tag
// (HMAC-SHA-256 under the password over eC, eS, nC, nS, truncated).
//
// The tag shows the client that the host knows the password; the host learns
// nothing explicit: the channel keys depend on the password, so frames of a
// client with another password do not open. An empty password is valid and
// lets any client in (traffic is still encrypted).
//
// One handshake runs on the thread serving its connection. The password is
// never logged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "net/message_conn.h"
#include "protocol/secure_channel.h"

namespace vormel::protocol {

inline constexpr uint8_t kProtocolVersion = 0x01;
inline constexpr size_t kHandshakeMsg1Size = 49;
inline constexpr size_t kHandshakeMsg2Size = 65;
inline constexpr size_t kHandshakeNonceSize = 16;
inline constexpr size_t kHandshakeTagSize = 16;
// A client that connects and never sends message 1 is dropped after this.
inline constexpr std::chrono::seconds kMsg1Timeout{10};

using HandshakeTag = std::array<uint8_t, kHandshakeTagSize>;

// The first 16 bytes of HMAC-SHA-256 keyed with the password over
// eC || eS || nC || nS.
Result<HandshakeTag> handshakeTag(std::string_view password, std::span<const uint8_t> eC,
                                  std::span<const uint8_t> eS, std::span<const uint8_t> nC,
                                  std::span<const uint8_t> nS);

// Host role: reads message 1 (which must arrive within kMsg1Timeout; the read
// deadline is cleared again afterwards, so the caller sets its own later),
// answers with message 2 and returns the host side of the channel, which
// owns conn. On failure nothing is sent to the client, the connection is
// closed and released, and the error says which step failed.
Result<std::unique_ptr<SecureChannel>> performHandshakeServer(std::unique_ptr<net::MessageConn> conn,
                                                              std::string_view password);

// Client role: sends message 1, checks message 2 (length, version, and the
// tag against its own password in constant time) and returns the client side
// of the channel. On failure the connection is closed and released; after a
// tag mismatch nothing further is sent. Reads message 2 under whatever
// deadline the caller has set on conn.
Result<std::unique_ptr<SecureChannel>> performHandshakeClient(std::unique_ptr<net::MessageConn> conn,
                                                              std::string_view password);

}  // namespace vormel::protocol
