#include "protocol/handshake.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/crypto.h"

namespace vormel::protocol {
namespace {

using Channel = std::unique_ptr<SecureChannel>;

// Overwrites a secret when the handshake leaves its scope, whatever the path.
class WipeOnExit {
 public:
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
constexpr size_t kTagOffset = kNonceOffset + kHandshakeNonceSize;     // 49

}  // namespace

Result<HandshakeTag> handshakeTag(std::string_view password, std::span<const uint8_t> eC,
                                  std::span<const uint8_t> eS, std::span<const uint8_t> nC,
                                  std::span<const uint8_t> nS) {
  std::vector<uint8_t> input;
  input.reserve(eC.size() + eS.size() + nC.size() + nS.size());
  for (auto part : {eC, eS, nC, nS}) input.insert(input.end(), part.begin(), part.end());
  auto mac = crypto::hmacSha256(crypto::bytesOf(password), input);
  if (!mac) return fail(mac.error());
  HandshakeTag tag;
  std::copy_n(mac->begin(), tag.size(), tag.begin());
  return tag;
}

Result<Channel> performHandshakeServer(std::unique_ptr<net::MessageConn> conn,
                                       std::string_view password) {
  auto failClosed = [&conn](Error e) -> Result<Channel> {
    conn->close();
    return fail(std::move(e));
  };

  conn->setReadDeadline(net::MessageConn::Clock::now() + kMsg1Timeout);
  auto msg1 = conn->readMessage();
  conn->setReadDeadline({});
  if (!msg1) return failClosed(Error::wrap("read msg1", msg1.error()));
  if (msg1->type != net::kBinaryMessage) return failClosed(Error("msg1 must be binary"));
  std::span<const uint8_t> m1 = msg1->data;
  if (m1.size() != kHandshakeMsg1Size) {
    return failClosed(Error(fmt::format("msg1 size {} != {}", m1.size(), kHandshakeMsg1Size)));
  }
  if (m1[0] != kProtocolVersion) {
    return failClosed(Error(fmt::format("unsupported protocol version 0x{:02x}", m1[0])));
  }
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
  auto tag = handshakeTag(password, *eC, eph->publicKey, nC, nS);
  if (!tag) return failClosed(Error::wrap("host tag", tag.error()));

  std::array<uint8_t, kHandshakeMsg2Size> m2;
  m2[0] = kProtocolVersion;
  std::copy(eph->publicKey.begin(), eph->publicKey.end(), m2.begin() + kKeyOffset);
  std::copy(nS.begin(), nS.end(), m2.begin() + kNonceOffset);
  std::copy(tag->begin(), tag->end(), m2.begin() + kTagOffset);
  if (auto st = conn->writeMessage(net::kBinaryMessage, m2); !st) {
    return failClosed(Error::wrap("write msg2", st.error()));
  }

  auto channel = newSecureChannel(std::move(conn), *shared, password, nC, nS, false);
  if (!channel) return fail(Error::wrap("key schedule", channel.error()));
  return channel;
}

Result<Channel> performHandshakeClient(std::unique_ptr<net::MessageConn> conn,
                                       std::string_view password) {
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
  if (m2.size() != kHandshakeMsg2Size) {
    return failClosed(Error(fmt::format("bad msg2 length {}", m2.size())));
  }
  if (m2[0] != kProtocolVersion)
    return failClosed(Error(fmt::format("bad version 0x{:02x}", m2[0])));
  auto eS = crypto::parseX25519PublicKey(m2.subspan(kKeyOffset, crypto::kX25519KeySize));
  if (!eS) return failClosed(Error::wrap("parse server pub", eS.error()));
  auto nS = m2.subspan(kNonceOffset, kHandshakeNonceSize);
  auto want = handshakeTag(password, eph->publicKey, *eS, nC, nS);
  if (!want) return failClosed(Error::wrap("host tag", want.error()));
  if (!crypto::constantTimeEqual(*want, m2.subspan(kTagOffset, kHandshakeTagSize))) {
    return failClosed(Error("serverTag mismatch (wrong password?)"));
  }

  auto shared = crypto::x25519SharedSecret(eph->privateKey, *eS);
  if (!shared) return failClosed(Error::wrap("ecdh", shared.error()));
  WipeOnExit wipeShared(*shared);
  std::array<uint8_t, kHandshakeNonceSize> nSCopy;
  std::copy(nS.begin(), nS.end(), nSCopy.begin());
  auto channel = newSecureChannel(std::move(conn), *shared, password, nC, nSCopy, true);
  if (!channel) return fail(Error::wrap("key schedule", channel.error()));
  return channel;
}

}  // namespace vormel::protocol
