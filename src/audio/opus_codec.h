// Opus at 48 kHz, 16-bit interleaved PCM: the host's sound (stereo, 10 ms
// frames, in-band FEC and DTX) and the viewer's microphone (mono or stereo).
// Built on libopus when it is found; without it every make* fails with
// kOpusUnavailableError.
//
// Threads: an encoder or decoder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace vormel::audio {

inline constexpr int kRate = 48000;
inline constexpr int kFrameSamples = 480;  // 10 ms per channel
// The longest packet a decoder is given (matches the audio message's bound).
inline constexpr size_t kMaxPacket = 4000;
// The most samples per channel one packet decodes to (120 ms).
inline constexpr int kMaxDecodeSamples = 5760;

inline constexpr ErrorTag kOpusUnavailableError{"Opus is not built into this program"};

bool opusAvailable();

struct EncoderOptions {
  int channels = 2;
  int bitrate = 64000;  // bits per second
  bool fec = true;
  bool dtx = true;
  int expectedLossPercent = 5;  // sizes the in-band FEC
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encodes one frame of kFrameSamples per channel (interleaved). The packet
  // is empty when DTX leaves the frame out (it carried only silence).
  virtual Result<std::span<const uint8_t>> encode(std::span<const int16_t> frame) = 0;
  virtual int bitrate() const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes one packet into interleaved samples (at most kMaxDecodeSamples
  // per channel); a malformed packet fails and leaves the decoder usable.
  virtual Result<std::span<const int16_t>> decode(std::span<const uint8_t> packet) = 0;
  // Fills `samples` per channel for a lost packet: from the next packet's
  // in-band FEC when `next` holds it, else by concealment.
  virtual Result<std::span<const int16_t>> conceal(int samples, std::span<const uint8_t> next) = 0;
  virtual int channels() const = 0;
};

Result<std::unique_ptr<Encoder>> makeEncoder(const EncoderOptions& options);
Result<std::unique_ptr<Decoder>> makeDecoder(int channels);

// The number of samples per channel a packet holds at 48 kHz; fails on a
// packet whose table of contents does not parse.
Result<int> packetSamples(std::span<const uint8_t> packet);

}  // namespace vormel::audio
