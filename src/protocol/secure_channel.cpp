#include "protocol/secure_channel.h"

#include "net/websocket.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vormel::protocol {
namespace {

constexpr std::string_view kInfoC2sKey = "vormel-v1-c2s";
constexpr std::string_view kInfoS2cKey = "vormel-v1-s2c";
constexpr std::string_view kInfoC2sNonce = "vormel-v1-nb-c2s";
constexpr std::string_view kInfoS2cNonce = "vormel-v1-nb-s2c";

// The base with the big-endian counter XORed into bytes 4 to 11.
crypto::Aead::Nonce frameNonce(const crypto::Aead::Nonce& base, uint64_t counter) {
  crypto::Aead::Nonce n = base;
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

void putCounter(uint8_t* out, uint64_t counter) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

uint64_t getCounter(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

Result<ChannelKeys> deriveChannelKeys(std::span<const uint8_t, 32> shared,
                                      std::string_view password,
                                      std::span<const uint8_t, 16> cNonce,
                                      std::span<const uint8_t, 16> sNonce) {
  std::array<uint8_t, 32> salt;
  std::copy(cNonce.begin(), cNonce.end(), salt.begin());
  std::copy(sNonce.begin(), sNonce.end(), salt.begin() + 16);
  std::vector<uint8_t> ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), password.begin(), password.end());
  auto prk = crypto::hkdfExtract(salt, ikm);
  crypto::wipe(ikm);
  if (!prk) return fail(prk.error());

  ChannelKeys keys;
  Status st = crypto::hkdfExpand(*prk, crypto::bytesOf(kInfoC2sKey), keys.c2sKey);
  if (st) st = crypto::hkdfExpand(*prk, crypto::bytesOf(kInfoS2cKey), keys.s2cKey);
  if (st) st = crypto::hkdfExpand(*prk, crypto::bytesOf(kInfoC2sNonce), keys.c2sNonce);
  if (st) st = crypto::hkdfExpand(*prk, crypto::bytesOf(kInfoS2cNonce), keys.s2cNonce);
  crypto::wipe(*prk);
  if (!st) return fail(st.error());
  return keys;
}

SecureChannel::SecureChannel(std::unique_ptr<net::MessageConn> conn, crypto::Aead aeadIn,
                             crypto::Aead aeadOut, const crypto::Aead::Nonce& nonceIn,
                             const crypto::Aead::Nonce& nonceOut)
    : conn_(std::move(conn)),
      ws_(dynamic_cast<net::WebSocketConn*>(conn_.get())),
      aeadIn_(std::move(aeadIn)),
      aeadOut_(std::move(aeadOut)),
      nonceIn_(nonceIn),
      nonceOut_(nonceOut) {}

Result<std::unique_ptr<SecureChannel>> newSecureChannel(std::unique_ptr<net::MessageConn> conn,
                                                        std::span<const uint8_t, 32> shared,
                                                        std::string_view password,
                                                        std::span<const uint8_t, 16> cNonce,
                                                        std::span<const uint8_t, 16> sNonce,
                                                        bool isClient) {
  auto keys = deriveChannelKeys(shared, password, cNonce, sNonce);
  if (!keys) {
    conn->close();
    return fail(keys.error());
  }
  return newSecureChannelWithKeys(std::move(conn), *keys, isClient);
}

Result<std::unique_ptr<SecureChannel>> newSecureChannelWithKeys(std::unique_ptr<net::MessageConn> conn,
                                                                ChannelKeys& keys, bool isClient) {
  // The host opens client-to-host frames and seals host-to-client ones.
  auto& inKey = isClient ? keys.s2cKey : keys.c2sKey;
  auto& outKey = isClient ? keys.c2sKey : keys.s2cKey;
  auto& inNonce = isClient ? keys.s2cNonce : keys.c2sNonce;
  auto& outNonce = isClient ? keys.c2sNonce : keys.s2cNonce;
  auto aeadIn = crypto::Aead::create(inKey);
  auto aeadOut = crypto::Aead::create(outKey);
  crypto::wipe(keys.c2sKey);
  crypto::wipe(keys.s2cKey);
  if (!aeadIn || !aeadOut) {
    conn->close();
    return fail(!aeadIn ? aeadIn.error() : aeadOut.error());
  }
  return std::unique_ptr<SecureChannel>(new SecureChannel(std::move(conn), std::move(*aeadIn),
                                                          std::move(*aeadOut), inNonce, outNonce));
}

Result<net::Message> SecureChannel::readMessage() {
  // Counter and type tag are read apart from the rest, so the payload lands
  // at the start of the message's buffer and stays there once opened.
  std::array<uint8_t, kFrameCounterSize + 1> head;
  size_t headLen = 0;
  auto msg = ws_ != nullptr ? ws_->readMessage(head, headLen) : conn_->readMessage();
  if (!msg) return msg;
  Bytes& body = msg->data;
  if (ws_ == nullptr) {
    headLen = std::min(head.size(), body.size());
    std::copy_n(body.begin(), headLen, head.begin());
    body.erase(body.begin(), body.begin() + static_cast<ptrdiff_t>(headLen));
  }
  if (msg->type != net::kBinaryMessage) {
    return fail(fmt::format("expected binary frame, got {}", msg->type));
  }
  const size_t frameSize = headLen + body.size();
  if (frameSize < kMinFrameSize) return fail("frame too short");
  if (frameSize > kMaxFrameSize) return fail(fmt::format("frame too large: {}", frameSize));

  uint64_t counter = getCounter(head.data());
  if (counter != counterIn_) {
    return fail(fmt::format("counter mismatch: got {} want {}", counter, counterIn_));
  }
  // The number is used up before decryption: a frame that fails to open
  // still counts, and the channel is not read again after an error.
  ++counterIn_;

  // body is the sealed payload followed by the cipher tag.
  const size_t payloadLen = body.size() - crypto::Aead::kOverhead;
  std::span<const uint8_t, crypto::Aead::kOverhead> tag(body.data() + payloadLen,
                                                        crypto::Aead::kOverhead);
  auto nonce = frameNonce(nonceIn_, counter);
  if (auto st = aeadIn_.openScatter(nonce, {std::span(head).subspan(kFrameCounterSize, 1),
                                            std::span(body.data(), payloadLen)},
                                    tag);
      !st) {
    return fail(Error::wrap("aead open", Error(st.error().message(), &kFrameOpenError)));
  }

  uint8_t plainType = head[kFrameCounterSize];
  if (plainType != kPlainText && plainType != kPlainBinary && plainType != kPlainAudio) {
    return fail(fmt::format("unknown plaintext type {}", plainType));
  }
  body.resize(payloadLen);
  msg->type = plainType == kPlainText     ? net::kTextMessage
              : plainType == kPlainBinary ? net::kBinaryMessage
                                          : kAudioMessage;
  return msg;
}

Status SecureChannel::writeMessage(int msgType, std::span<const uint8_t> data) {
  const Outgoing one[1] = {{msgType, data}};
  return writeMessages(one);
}

Status SecureChannel::writeMessages(std::span<const Outgoing> messages) {
  size_t total = 0;
  for (const auto& m : messages) {
    if (m.msgType != net::kTextMessage && m.msgType != net::kBinaryMessage && m.msgType != kAudioMessage) {
      return fail(fmt::format("unsupported msgType {}", m.msgType));
    }
    total += kFrameCounterSize + 1 + m.data.size() + crypto::Aead::kOverhead;
  }
  if (messages.empty()) return {};

  std::lock_guard lock(writeMu_);
  // The frames are sealed straight from the caller's bytes into a buffer
  // kept for the next messages (bulk lanes send one chunk after another: a
  // fresh allocation each time costs page faults on every page).
  if (sealBuf_.size() < total) sealBuf_.resize(total);
  // The frames' places: on the stack for a usual batch, so that a message
  // costs no allocation.
  constexpr size_t kInline = 16;
  std::array<net::FramePiece, kInline> inlineFrames;
  std::vector<net::FramePiece> manyFrames(messages.size() > kInline ? messages.size() : 0);
  std::span<net::FramePiece> frames = messages.size() > kInline ? std::span(manyFrames) : std::span(inlineFrames).first(messages.size());
  size_t n = 0;
  uint8_t* buf = sealBuf_.data();
  uint64_t counter = counterOut_;
  for (const auto& m : messages) {
    const size_t size = kFrameCounterSize + 1 + m.data.size() + crypto::Aead::kOverhead;
    const uint8_t plainType = m.msgType == net::kTextMessage     ? kPlainText
                              : m.msgType == net::kBinaryMessage ? kPlainBinary
                                                                 : kPlainAudio;
    putCounter(buf, counter);
    std::span<uint8_t, crypto::Aead::kOverhead> tag(buf + size - crypto::Aead::kOverhead, crypto::Aead::kOverhead);
    if (auto st = aeadOut_.sealGather(frameNonce(nonceOut_, counter), {std::span(&plainType, 1), m.data},
                                      std::span(buf + kFrameCounterSize, 1 + m.data.size()), tag);
        !st) {
      // Nothing was sent, so the numbers are still free.
      return st;
    }
    frames[n++] = {net::kBinaryMessage, true, std::span<uint8_t>(buf, size)};
    buf += size;
    ++counter;
  }
  counterOut_ = counter;
  // The sealed frames are ours to spoil, so a client's WebSocket masks them
  // in place rather than into a copy; all of them go out in one write.
  Status st;
  if (ws_ != nullptr) {
    st = ws_->writePieces(frames);
  } else {
    for (const auto& f : frames) {
      if (st = conn_->writeMessage(net::kBinaryMessage, std::span<const uint8_t>(f.payload)); !st) break;
    }
  }
  // A one-off large message (a clipboard picture, say) does not pin its
  // buffer for the channel's life.
  if (sealBuf_.size() > kKeptSealBuffer && total * 4 < sealBuf_.size()) {
    sealBuf_.clear();
    sealBuf_.shrink_to_fit();
  }
  return st;
}

void SecureChannel::close() { conn_->close(); }

void SecureChannel::setWriteDeadline(net::MessageConn::Clock::time_point t) {
  conn_->setWriteDeadline(t);
}

void SecureChannel::setReadDeadline(net::MessageConn::Clock::time_point t) { conn_->setReadDeadline(t); }

}  // namespace vormel::protocol
