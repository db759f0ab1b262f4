// The encrypted, counter-checked message channel that every viewer
// connection uses after the handshake.
//
// Each message is one binary frame: an 8-byte big-endian counter followed by
// the ChaCha20-Poly1305 sealing of a type tag (1 text, 2 binary, 3 audio)
// and the payload. Each direction has its own key and nonce base and counts from 0
// up by exactly one per frame; a gap, a replay or a frame that does not
// open ends the channel.
//
// Threads: any number of threads may call writeMessage at once (writeMu_
// makes taking the counter, sealing and sending one step, so frames leave in
// counter order); exactly one thread calls readMessage (counterIn_ and
// aeadIn_ belong to it and are not locked); close and the deadline setters
// may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "net/message_conn.h"

namespace vormel::net {
class WebSocketConn;
}

namespace vormel::protocol {

inline constexpr size_t kFrameCounterSize = 8;
// Counter, type tag and cipher tag: a frame with an empty payload.
inline constexpr size_t kMinFrameSize = kFrameCounterSize + 1 + crypto::Aead::kOverhead;
inline constexpr size_t kMaxFrameSize = (size_t{16} << 20) + 256;

inline constexpr uint8_t kPlainText = 1;
inline constexpr uint8_t kPlainBinary = 2;
inline constexpr uint8_t kPlainAudio = 3;
// The message type of an audio message (protocol/audio_header.h) beside
// net::kTextMessage and net::kBinaryMessage; it travels as plaintext tag 3.
inline constexpr int kAudioMessage = 3;

// A frame that does not open under the channel's key: the peer holds
// another key (with version 1, another password).
inline constexpr ErrorTag kFrameOpenError{"aead open"};

// The four values of the key schedule; both sides compute the same.
struct ChannelKeys {
  std::array<uint8_t, crypto::Aead::kKeySize> c2sKey;
  std::array<uint8_t, crypto::Aead::kKeySize> s2cKey;
  crypto::Aead::Nonce c2sNonce;
  crypto::Aead::Nonce s2cNonce;
};

// HKDF-SHA-256 with salt cNonce||sNonce over shared||password.
Result<ChannelKeys> deriveChannelKeys(std::span<const uint8_t, 32> shared,
                                      std::string_view password,
                                      std::span<const uint8_t, 16> cNonce,
                                      std::span<const uint8_t, 16> sNonce);

class SecureChannel {
 public:
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  ~SecureChannel() = default;

  // One decrypted message (type kTextMessage, kBinaryMessage or kAudioMessage). Transport
  // errors come back unchanged; every error is final for the channel.
  Result<net::Message> readMessage();
  // Seals and sends one frame. msgType is kTextMessage, kBinaryMessage or kAudioMessage;
  // anything else fails without using up a counter. A failed send has used
  // up its counter.
  Status writeMessage(int msgType, std::span<const uint8_t> data);
  // One message of a batch.
  struct Outgoing {
    int msgType;
    std::span<const uint8_t> data;
  };
  // Seals several messages in order and sends them in one write, one frame
  // each (the frames writeMessage would send one by one). A bad type fails
  // the batch before a counter is used; a failed send has used up every
  // counter of the batch.
  Status writeMessages(std::span<const Outgoing> messages);
  // True when writeMessages sends a batch in one write (over a WebSocket);
  // otherwise it sends frame after frame, and stops at the first failure.
  bool batchesWrites() const { return ws_ != nullptr; }
  // Closes the connection at once; blocked reads and writes then fail.
  void close();
  void setWriteDeadline(net::MessageConn::Clock::time_point t);
  void setReadDeadline(net::MessageConn::Clock::time_point t);

 private:
  friend Result<std::unique_ptr<SecureChannel>> newSecureChannelWithKeys(
      std::unique_ptr<net::MessageConn>, ChannelKeys&, bool);

  SecureChannel(std::unique_ptr<net::MessageConn> conn, crypto::Aead aeadIn, crypto::Aead aeadOut,
                const crypto::Aead::Nonce& nonceIn, const crypto::Aead::Nonce& nonceOut);

  const std::unique_ptr<net::MessageConn> conn_;
  // conn_ when it is a WebSocket (reads then split off the frame's head
  // without moving the payload), else null.
  net::WebSocketConn* const ws_;
  crypto::Aead aeadIn_;   // reader only
  crypto::Aead aeadOut_;  // guarded by writeMu_
  const crypto::Aead::Nonce nonceIn_;
  const crypto::Aead::Nonce nonceOut_;
  uint64_t counterIn_ = 0;   // reader only
  uint64_t counterOut_ = 0;  // guarded by writeMu_
  std::mutex writeMu_;       // held from taking the counter until the send returns
  std::vector<uint8_t> sealBuf_;  // guarded by writeMu_: the last frames' buffer, reused
  static constexpr size_t kKeptSealBuffer = 1 << 20;
};

// Runs the key schedule and wraps conn, which the channel then owns
// (closing the channel closes it). isClient false gives the host role. Fails
// only when the crypto library itself fails.
Result<std::unique_ptr<SecureChannel>> newSecureChannel(std::unique_ptr<net::MessageConn> conn,
                                                        std::span<const uint8_t, 32> shared,
                                                        std::string_view password,
                                                        std::span<const uint8_t, 16> cNonce,
                                                        std::span<const uint8_t, 16> sNonce,
                                                        bool isClient);

// Wraps conn with keys already derived (handshake version 2); the keys are
// wiped once the ciphers hold them. On failure conn is closed.
Result<std::unique_ptr<SecureChannel>> newSecureChannelWithKeys(std::unique_ptr<net::MessageConn> conn,
                                                                ChannelKeys& keys, bool isClient);

}  // namespace vormel::protocol
