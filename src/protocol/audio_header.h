// The audio message: a 14-byte big-endian header and one Opus packet, the
// same bytes on the secure channel (plaintext type tag 3) and on the WebRTC
// data channel labelled "audio". docs/audio.md describes the exchange.
//
//   0  8  capture time of the packet's first sample, microseconds since the
//         Unix epoch (the clock of the video header's capture time)
//   8  4  sequence number, 1 for the first packet after each "audio-start"
//  12  2  samples per channel at 48 kHz (120, 240, 480, 960, 1920 or 2880)
//  14 ..  one Opus packet, 1 to kMaxOpusPacket bytes
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace vormel::protocol {

inline constexpr size_t kAudioHeaderSize = 14;
inline constexpr size_t kMaxOpusPacket = 4000;
inline constexpr size_t kMaxAudioMessage = kAudioHeaderSize + kMaxOpusPacket;
inline constexpr int kAudioRate = 48000;

struct AudioHeader {
  // Kept in microseconds, as sent (any 8 bytes fit).
  std::chrono::sys_time<std::chrono::microseconds> captured;
  uint32_t seq = 0;
  uint16_t samples = 0;

  bool operator==(const AudioHeader&) const = default;
};

// One parsed message; opus points into the bytes that were parsed.
struct AudioPacket {
  AudioHeader header;
  std::span<const uint8_t> opus;
};

// Whether n samples per channel is a duration an Opus packet can have
// (2.5, 5, 10, 20, 40 or 60 ms at 48 kHz).
bool validAudioSamples(uint32_t n);

void writeAudioHeader(std::span<uint8_t, kAudioHeaderSize> out, const AudioHeader& h);
// Header and packet as one message.
std::vector<uint8_t> makeAudioMessage(const AudioHeader& h, std::span<const uint8_t> opus);

// Reads one whole message. Fails when it is shorter than the header or
// carries no packet, when it is longer than kMaxAudioMessage, or when its
// sample count is not one of the durations above. The Opus bytes are not
// looked into here: a decoder refuses a malformed packet.
Result<AudioPacket> parseAudioMessage(std::span<const uint8_t> message);

}  // namespace vormel::protocol
