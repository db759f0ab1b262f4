/*
 * Turns an open message connection into an encrypted channel, for host and client and for both
 * protocol versions. The host checks the first message and follows the version it names; the
 * client follows its argument. Version 1 takes two messages and only the host sends a password
 * tag, while version 2 takes three and each side confirms its keys to the other. A failure closes
 * the connection as long as it has not yet been handed to the channel. The order of hashed fields
 * is shared by both roles and must change in both together.
 */
#include "protocol/handshake.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/crypto.h"
#include "net/websocket.h"
#include "protocol/cpace.h"

namespace vormel::protocol {
namespace {

using Channel = std::unique_ptr<SecureChannel>;

// Overwrites a secret when the handshake leaves its scope, whatever the path.
class WipeOnExit {
 public:
  // Keeps only a view: the secret must be declared before its guard and stay in place, so that
  // reverse destruction wipes it while its storage is still alive.
  explicit WipeOnExit(std::span<uint8_t> secret) : secret_(secret) {}
  ~WipeOnExit() { crypto::wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::span<uint8_t> secret_;
};

// Field offsets shared by both messages.
constexpr size_t kKeyOffset = 1;
constexpr size_t kNonceOffset = kKeyOffset + crypto::kX25519KeySize;  // 33
// Message 1 of version 1 ends at this offset; only message 2 goes on with a tag.
constexpr size_t kTagOffset = kNonceOffset + kHandshakeNonceSize;     // 49

}  // namespace

// The password is the HMAC key over eC, eS, nC and nS. They are joined without length prefixes, so
// callers must pass parts of fixed size, client before server, on both sides.
Result<HandshakeTag> handshakeTag(std::string_view password, std::span<const uint8_t> eC,
                                  std::span<const uint8_t> eS, std::span<const uint8_t> nC,
                                  std::span<const uint8_t> nS) {
  std::vector<uint8_t> input;
  input.reserve(eC.size() + eS.size() + nC.size() + nS.size());
  for (auto part : {eC, eS, nC, nS}) input.insert(input.end(), part.begin(), part.end());
  auto mac = crypto::hmacSha256(crypto::bytesOf(password), input);
  if (!mac) return fail(mac.error());
  HandshakeTag tag;
  // Keeps as many leading bytes of the MAC as the tag holds.
  std::copy_n(mac->begin(), tag.size(), tag.begin());
  return tag;
}

namespace {

// Version 1, host side, from a checked message 1.
Result<Channel> serverV1(std::unique_ptr<net::MessageConn>& conn, std::string_view password,
                         std::span<const uint8_t> m1, ServerHandshakeInfo& info) {
  // Holds conn by reference, so it must not be called once conn has been moved into the channel;
  // failures after that point return without it.
  auto failClosed = [&conn](Error e) -> Result<Channel> {
    conn->close();
    return fail(std::move(e));
  };
  // The fixed offsets here rely on the caller having checked that m1 is 49 bytes: the key takes
  // bytes 1 to 32 and the nonce 33 to 48.
  auto eC = crypto::parseX25519PublicKey(m1.subspan(kKeyOffset, crypto::kX25519KeySize));
  if (!eC) return failClosed(Error::wrap("parse client pub", eC.error()));
  std::array<uint8_t, kHandshakeNonceSize> nC;
  std::copy_n(m1.begin() + kNonceOffset, nC.size(), nC.begin());

  auto eph = crypto::generateX25519();
  if (!eph) return failClosed(Error::wrap("gen server eph", eph.error()));
  WipeOnExit wipeEph(eph->privateKey);
  auto shared = crypto::x25519SharedSecret(eph->privateKey, *eC);
  if (!shared) return failClosed(Error::wrap("ecdh", shared.error()));
  WipeOnExit wipeShared(*shared);

  std::array<uint8_t, kHandshakeNonceSize> nS;
  if (auto st = crypto::randomBytes(nS); !st)
    return failClosed(Error::wrap("server nonce", st.error()));
  // Covers the nonces of both sides, so a tag from one exchange does not fit another.
  auto tag = handshakeTag(password, *eC, eph->publicKey, nC, nS);
  if (!tag) return failClosed(Error::wrap("host tag", tag.error()));

  std::array<uint8_t, kHandshakeMsg2Size> m2;
  m2[0] = kProtocolVersion;
  std::copy(eph->publicKey.begin(), eph->publicKey.end(), m2.begin() + kKeyOffset);
  std::copy(nS.begin(), nS.end(), m2.begin() + kNonceOffset);
  std::copy(tag->begin(), tag->end(), m2.begin() + kTagOffset);
  // Set before the write, so a reply that fails on its way out still counts as answered.
  info.answered = true;
  if (auto st = conn->writeMessage(net::kBinaryMessage, m2); !st) {
    return failClosed(Error::wrap("write msg2", st.error()));
  }

  // The last argument is false for the host and true for the client, so that the two ends take
  // opposite directions.
  auto channel = newSecureChannel(std::move(conn), *shared, password, nC, nS, false);
  if (!channel) return fail(Error::wrap("key schedule", channel.error()));
  // info.proven stays false, since the client has sent nothing that shows it knows the password.
  return channel;
}

// Version 2, host side, from a checked message 1: answer with Yb and the
// host's confirmation, then require the client's.
Result<Channel> serverV2(std::unique_ptr<net::MessageConn>& conn, std::string_view password,
                         std::span<const uint8_t> m1, ServerHandshakeInfo& info) {
  auto failClosed = [&conn](Error e) -> Result<Channel> {
    conn->close();
    return fail(std::move(e));
  };
  // Message 1 is a version byte, the session id and a 32-byte point; 49 bytes leave 16 for the id.
  auto sid = m1.subspan(1, kV2SidSize);
  auto ya = m1.subspan(1 + kV2SidSize, cpace::kPointSize);
  auto g = cpace::generator(password, sid);
  if (!g) return failClosed(Error::wrap("generator", g.error()));
  auto y = cpace::randomScalar();
  if (!y) return failClosed(Error::wrap("host scalar", y.error()));
  WipeOnExit wipeY(*y);
  auto yb = cpace::publicShare(*y, *g);
  if (!yb) return failClosed(Error::wrap("host share", yb.error()));
  // The client's point appears twice: as the peer's share to multiply and in its fixed place in
  // the hash. An invalid point ends the handshake here, before anything has been sent.
  auto isk = cpace::sharedIsk(*y, ya, sid, ya, *yb);
  if (!isk) return failClosed(Error::wrap("client share", isk.error()));
  WipeOnExit wipeIsk(*isk);

  std::array<uint8_t, kV2Msg2Size> m2;
  m2[0] = kProtocolVersion2;
  std::copy(yb->begin(), yb->end(), m2.begin() + 1);
  // Only the version byte and Yb, 33 bytes, enter the transcript. The confirmation that fills the
  // rest of the message is derived from it and cannot be part of it.
  auto keys = deriveV2Keys(*isk, m1, std::span(m2).first(1 + cpace::kPointSize));
  if (!keys) return failClosed(Error::wrap("key schedule", keys.error()));
  // Views the struct as raw bytes, which works only while V2Keys stores its keys inline; a member
  // with heap storage would have its pointers overwritten and its data left behind.
  WipeOnExit wipeKeys(std::span(reinterpret_cast<uint8_t*>(&*keys), sizeof(V2Keys)));
  std::copy(keys->hostConfirm.begin(), keys->hostConfirm.end(), m2.begin() + 1 + cpace::kPointSize);
  info.answered = true;
  if (auto st = conn->writeMessage(net::kBinaryMessage, m2); !st) {
    return failClosed(Error::wrap("write msg2", st.error()));
  }

  // Bounds how long a client may hold the host between the reply and its confirmation.
  conn->setReadDeadline(net::MessageConn::Clock::now() + kMsg3Timeout);
  auto msg3 = conn->readMessage();
  conn->setReadDeadline({});
  // A client that rejects the host's confirmation closes without sending message 3, so a wrong
  // password can show up as a failed read. A dropped connection looks the same, which is why this
  // error is not marked kWrongPassword.
  if (!msg3) {
    return failClosed(Error::withCause(
        fmt::format("no key confirmation from the client (wrong password?): {}", msg3.error().message()),
        msg3.error()));
  }
  if (msg3->type != net::kBinaryMessage) return failClosed(Error("msg3 must be binary"));
  if (msg3->data.size() != kV2Msg3Size) {
    return failClosed(Error(fmt::format("msg3 size {} != {}", msg3->data.size(), kV2Msg3Size)));
  }
  if (msg3->data[0] != kProtocolVersion2) {
    return failClosed(Error(fmt::format("msg3 version 0x{:02x}", msg3->data[0])));
  }
  // Skips the version byte and compares in constant time, so the duration does not tell how many
  // bytes matched.
  if (!crypto::constantTimeEqual(keys->clientConfirm, std::span(msg3->data).subspan(1))) {
    return failClosed(Error("client key confirmation mismatch (wrong password)", &kWrongPassword));
  }
  // Set only after the match: from here on the client has shown that it knows the password.
  info.proven = true;
  auto channel = newSecureChannelWithKeys(std::move(conn), keys->channel, false);
  if (!channel) return fail(Error::wrap("key schedule", channel.error()));
  return channel;
}

}  // namespace

// Both roles call this with the same bytes and get the same values. The input secret is first
// condensed with HKDF, then expanded once per label, and finally the two confirmation keys are
// replaced by their MACs.
Result<V2Keys> deriveV2Keys(std::span<const uint8_t> isk, std::span<const uint8_t> msg1,
                            std::span<const uint8_t> msg2Head) {
  // The transcript hash salts the extraction, so every key depends on both
  // messages as sent: a changed version byte, session id or point gives
  // other keys and a failed confirmation.
  std::vector<uint8_t> transcript(msg1.begin(), msg1.end());
  transcript.insert(transcript.end(), msg2Head.begin(), msg2Head.end());
  auto th = crypto::sha256(transcript);
  if (!th) return fail(th.error());
  auto prk = crypto::hkdfExtract(*th, isk);
  if (!prk) return fail(prk.error());
  WipeOnExit wipePrk(*prk);
  V2Keys k;
  struct Out {
    std::string_view info;
    std::span<uint8_t> out;
  };
  // Each label gives an independent key as long as the span it fills. The labels are part of the
  // protocol: changing one on one side alone breaks the handshake or the channel.
  const Out outs[] = {
      {"vormel-v2-confirm-s2c", k.hostConfirm},   {"vormel-v2-confirm-c2s", k.clientConfirm},
      {"vormel-v2-c2s", k.channel.c2sKey},        {"vormel-v2-s2c", k.channel.s2cKey},
      {"vormel-v2-nb-c2s", k.channel.c2sNonce},   {"vormel-v2-nb-s2c", k.channel.s2cNonce},
  };
  for (const auto& o : outs) {
    if (auto st = crypto::hkdfExpand(*prk, crypto::bytesOf(o.info), o.out); !st) return fail(st.error());
  }
  // The confirmations are MACs of the transcript hash under their keys.
  for (auto* c : {&k.hostConfirm, &k.clientConfirm}) {
    // The field is the key and then receives its own MAC, so afterwards it holds the value that is
    // sent or compared. It needs room for all 32 bytes.
    auto mac = crypto::hmacSha256(*c, *th);
    if (!mac) return fail(mac.error());
    std::copy(mac->begin(), mac->end(), c->begin());
  }
  return k;
}

Result<Channel> performHandshakeServer(std::unique_ptr<net::MessageConn> conn,
                                       std::string_view password) {
  // Whether version 1 is accepted here follows the default value of allowV1.
  return performHandshakeServer(std::move(conn), password, ServerHandshakeOptions{}, nullptr);
}

Result<Channel> performHandshakeServer(std::unique_ptr<net::MessageConn> conn, std::string_view password,
                                       const ServerHandshakeOptions& opts, ServerHandshakeInfo* infoOut) {
  ServerHandshakeInfo local;
  // Falls back to a local so that later code can report without null checks. The reset clears what
  // an earlier handshake left in a reused struct.
  ServerHandshakeInfo& info = infoOut != nullptr ? *infoOut : local;
  info = {};
  auto failClosed = [&conn](Error e) -> Result<Channel> {
    conn->close();
    return fail(std::move(e));
  };

  // The deadline covers this read alone and is reset before the result is looked at, so it does
  // not carry over into the later steps.
  conn->setReadDeadline(net::MessageConn::Clock::now() + kMsg1Timeout);
  auto msg1 = conn->readMessage();
  conn->setReadDeadline({});
  if (!msg1) return failClosed(Error::wrap("read msg1", msg1.error()));
  if (msg1->type != net::kBinaryMessage) return failClosed(Error("msg1 must be binary"));
  // A view into msg1, which stays alive until the version's own function has returned.
  std::span<const uint8_t> m1 = msg1->data;
  // Both versions' first messages are 49 bytes long.
  if (m1.size() != kHandshakeMsg1Size) {
    return failClosed(Error(fmt::format("msg1 size {} != {}", m1.size(), kHandshakeMsg1Size)));
  }
  if (m1[0] != kProtocolVersion && m1[0] != kProtocolVersion2) {
    return failClosed(Error(fmt::format("unsupported protocol version 0x{:02x}", m1[0])));
  }
  if (m1[0] == kProtocolVersion && !opts.allowV1) {
    return failClosed(Error("protocol version 1 is turned off ([auth] allow_v1)"));
  }
  // Recorded before the hook runs, so a caller learns the version even of a connection it turned
  // away.
  info.version = m1[0];
  // Runs before any work with the password. A false result closes the connection with
  // info.answered still false; without a hook the handshake goes on.
  if (opts.beforeReply && !opts.beforeReply(m1[0])) return failClosed(Error("turned away before the reply"));
  return m1[0] == kProtocolVersion ? serverV1(conn, password, m1, info) : serverV2(conn, password, m1, info);
}

namespace {

Result<Channel> clientV2(std::unique_ptr<net::MessageConn>& conn, std::string_view password) {
  auto failClosed = [&conn](Error e) -> Result<Channel> {
    conn->close();
    return fail(std::move(e));
  };
  std::array<uint8_t, kV2Msg1Size> m1;
  m1[0] = kProtocolVersion2;
  // A view into m1, so filling it with random bytes also writes the id into the message.
  auto sid = std::span(m1).subspan(1, kV2SidSize);
  if (auto st = crypto::randomBytes(sid); !st) return failClosed(Error::wrap("session id", st.error()));
  auto g = cpace::generator(password, sid);
  if (!g) return failClosed(Error::wrap("generator", g.error()));
  auto y = cpace::randomScalar();
  if (!y) return failClosed(Error::wrap("client scalar", y.error()));
  WipeOnExit wipeY(*y);
  auto ya = cpace::publicShare(*y, *g);
  if (!ya) return failClosed(Error::wrap("client share", ya.error()));
  std::copy(ya->begin(), ya->end(), m1.begin() + 1 + kV2SidSize);
  if (auto st = conn->writeMessage(net::kBinaryMessage, m1); !st) {
    return failClosed(Error::wrap("write msg1", st.error()));
  }

  auto msg2 = conn->readMessage();
  // No deadline is set here, so a timeout comes from one already on the connection. It is kept
  // apart from a refusal because silence does not show which versions the host speaks.
  if (!msg2 && msg2.error().is(net::kTimeoutError)) {
    return failClosed(Error::wrap("read msg2", msg2.error()));
  }
  // Any read failure other than a timeout carries kVersion2Refused in its cause.
  if (!msg2) {
    // Nothing came back: a host of version 1 only closes on a message 1 it
    // does not know.
    return failClosed(Error::withCause(
        fmt::format("host refused handshake version 2: {}", msg2.error().message()),
        Error(msg2.error().message(), &kVersion2Refused)));
  }
  if (msg2->type != net::kBinaryMessage) return failClosed(Error("msg2 must be binary"));
  std::span<const uint8_t> m2 = msg2->data;
  if (m2.size() != kV2Msg2Size) return failClosed(Error(fmt::format("bad msg2 length {}", m2.size())));
  if (m2[0] != kProtocolVersion2) return failClosed(Error(fmt::format("bad version 0x{:02x}", m2[0])));
  auto yb = m2.subspan(1, cpace::kPointSize);
  // Mirrors the host's call: the peer's point is now yb, but ya and yb keep their places in the
  // hash.
  auto isk = cpace::sharedIsk(*y, yb, sid, *ya, yb);
  if (!isk) return failClosed(Error::wrap("host share", isk.error()));
  WipeOnExit wipeIsk(*isk);
  auto keys = deriveV2Keys(*isk, m1, m2.first(1 + cpace::kPointSize));
  if (!keys) return failClosed(Error::wrap("key schedule", keys.error()));
  WipeOnExit wipeKeys(std::span(reinterpret_cast<uint8_t*>(&*keys), sizeof(V2Keys)));
  // Must come before message 3 is built and sent: a host without the password then never receives
  // the client's confirmation.
  if (!crypto::constantTimeEqual(keys->hostConfirm, m2.subspan(1 + cpace::kPointSize))) {
    return failClosed(Error("serverTag mismatch (wrong password?)", &kWrongPassword));
  }
  std::array<uint8_t, kV2Msg3Size> m3;
  m3[0] = kProtocolVersion2;
  std::copy(keys->clientConfirm.begin(), keys->clientConfirm.end(), m3.begin() + 1);
  if (auto st = conn->writeMessage(net::kBinaryMessage, m3); !st) {
    return failClosed(Error::wrap("write msg3", st.error()));
  }
  auto channel = newSecureChannelWithKeys(std::move(conn), keys->channel, true);
  if (!channel) return fail(Error::wrap("key schedule", channel.error()));
  return channel;
}

}  // namespace

// Hands version 2 on and runs version 1 itself. There is no fallback between them: a failed
// attempt has closed the connection, so trying another version takes a new one.
Result<Channel> performHandshakeClient(std::unique_ptr<net::MessageConn> conn,
                                       std::string_view password, uint8_t version) {
  if (version == kProtocolVersion2) return clientV2(conn, password);
  if (version != kProtocolVersion) {
    conn->close();
    return fail(fmt::format("unsupported protocol version 0x{:02x}", version));
  }
  auto failClosed = [&conn](Error e) -> Result<Channel> {
    conn->close();
    return fail(std::move(e));
  };

  auto eph = crypto::generateX25519();
  if (!eph) return failClosed(Error::wrap("gen client eph", eph.error()));
  WipeOnExit wipeEph(eph->privateKey);
  std::array<uint8_t, kHandshakeNonceSize> nC;
  if (auto st = crypto::randomBytes(nC); !st)
    return failClosed(Error::wrap("client nonce", st.error()));

  std::array<uint8_t, kHandshakeMsg1Size> m1;
  m1[0] = kProtocolVersion;
  std::copy(eph->publicKey.begin(), eph->publicKey.end(), m1.begin() + kKeyOffset);
  std::copy(nC.begin(), nC.end(), m1.begin() + kNonceOffset);
  if (auto st = conn->writeMessage(net::kBinaryMessage, m1); !st) {
    return failClosed(Error::wrap("write msg1", st.error()));
  }

  auto msg2 = conn->readMessage();
  if (!msg2) return failClosed(Error::wrap("read msg2", msg2.error()));
  if (msg2->type != net::kBinaryMessage) return failClosed(Error("msg2 must be binary"));
  std::span<const uint8_t> m2 = msg2->data;
  // The exact size makes the fixed-offset views below valid.
  if (m2.size() != kHandshakeMsg2Size) {
    return failClosed(Error(fmt::format("bad msg2 length {}", m2.size())));
  }
  if (m2[0] != kProtocolVersion)
    return failClosed(Error(fmt::format("bad version 0x{:02x}", m2[0])));
  auto eS = crypto::parseX25519PublicKey(m2.subspan(kKeyOffset, crypto::kX25519KeySize));
  if (!eS) return failClosed(Error::wrap("parse server pub", eS.error()));
  auto nS = m2.subspan(kNonceOffset, kHandshakeNonceSize);
  // The client's own key goes first, in the same order the host used.
  auto want = handshakeTag(password, eph->publicKey, *eS, nC, nS);
  if (!want) return failClosed(Error::wrap("host tag", want.error()));
  // Checked before the shared secret is computed, so a host with another password is dropped
  // early.
  if (!crypto::constantTimeEqual(*want, m2.subspan(kTagOffset, kHandshakeTagSize))) {
    return failClosed(Error("serverTag mismatch (wrong password?)"));
  }

  auto shared = crypto::x25519SharedSecret(eph->privateKey, *eS);
  if (!shared) return failClosed(Error::wrap("ecdh", shared.error()));
  WipeOnExit wipeShared(*shared);
  // nS is a view of the received message; the copy has the same fixed-size array type that the
  // host passes.
  std::array<uint8_t, kHandshakeNonceSize> nSCopy;
  std::copy(nS.begin(), nS.end(), nSCopy.begin());
  auto channel = newSecureChannel(std::move(conn), *shared, password, nC, nSCopy, true);
  if (!channel) return fail(Error::wrap("key schedule", channel.error()));
  return channel;
}

}  // namespace vormel::protocol
