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
// Version 2 (the version byte of message 1 selects it) replaces the tag by a
// CPace exchange with key confirmation both ways; see docs/handshake-v2.md:
// Message 1, client to host (49 bytes): 0x02, a 16-byte session id, Ya.
// Message 2, host to client (65 bytes): 0x02, Yb, the host's confirmation.
// Message 3, client to host (33 bytes): 0x02, the client's confirmation.
// The host knows after message 3 whether the client holds the password.
//
// One handshake runs on the thread serving its connection. The password is
// never logged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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

inline constexpr uint8_t kProtocolVersion2 = 0x02;
inline constexpr size_t kV2SidSize = 16;
inline constexpr size_t kV2ConfirmSize = 32;
inline constexpr size_t kV2Msg1Size = 1 + kV2SidSize + 32;     // 49, as version 1's
inline constexpr size_t kV2Msg2Size = 1 + 32 + kV2ConfirmSize;  // 65, as version 1's
inline constexpr size_t kV2Msg3Size = 1 + kV2ConfirmSize;       // 33
// A client that has message 2 must confirm within this.
inline constexpr std::chrono::seconds kMsg3Timeout{10};

// The client's connection ended before any answer to a version 2 message 1:
// the host speaks only version 1 (or turned the peer away before answering).
inline constexpr ErrorTag kVersion2Refused{"handshake version 2 refused"};
// The peer's key confirmation did not match: it holds another password.
inline constexpr ErrorTag kWrongPassword{"wrong password"};

// Everything version 2 derives from the ISK and the transcript (message 1
// and the first 33 bytes of message 2).
struct V2Keys {
  std::array<uint8_t, kV2ConfirmSize> hostConfirm;
  std::array<uint8_t, kV2ConfirmSize> clientConfirm;
  ChannelKeys channel;
};
Result<V2Keys> deriveV2Keys(std::span<const uint8_t> isk, std::span<const uint8_t> msg1,
                            std::span<const uint8_t> msg2Head);

struct ServerHandshakeOptions {
  // Version 1 gives whoever sends message 1 a tag to test guesses against
  // offline; off, only version 2 is answered.
  bool allowV1 = true;
  // Runs once message 1 has been read and checked, before anything is sent;
  // false turns the peer away (closed, nothing sent). The throttle of
  // failed authentications waits here.
  std::function<bool(uint8_t version)> beforeReply;
};

// What the host learned from its side of a handshake, success or not.
struct ServerHandshakeInfo {
  uint8_t version = 0;    // of message 1, once it parsed
  bool answered = false;  // message 2 was sent: the peer could test one guess
  bool proven = false;    // the peer proved the password (version 2 only)
};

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
// As above, answering version 1 and 2 as opts allow; info (if given) says
// how far the handshake came. A wrong version 2 confirmation fails with an
// error carrying kWrongPassword.
Result<std::unique_ptr<SecureChannel>> performHandshakeServer(std::unique_ptr<net::MessageConn> conn,
                                                              std::string_view password,
                                                              const ServerHandshakeOptions& opts,
                                                              ServerHandshakeInfo* info);

// Client role: sends message 1, checks message 2 (length, version, and the
// tag against its own password in constant time) and returns the client side
// of the channel. On failure the connection is closed and released; after a
// tag mismatch nothing further is sent. Reads message 2 under whatever
// deadline the caller has set on conn.
// Speaks version (kProtocolVersion2 unless told otherwise). With version 2,
// a host whose confirmation does not match fails with kWrongPassword
// ("serverTag mismatch (wrong password?)") and nothing further is sent; a
// connection that ends before message 2 fails with kVersion2Refused, after
// which a client may retry with version 1 on a new connection.
Result<std::unique_ptr<SecureChannel>> performHandshakeClient(std::unique_ptr<net::MessageConn> conn,
                                                              std::string_view password,
                                                              uint8_t version = kProtocolVersion2);

}  // namespace vormel::protocol
