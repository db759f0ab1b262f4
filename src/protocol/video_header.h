// The header in front of every video frame message: 21 bytes, big-endian.
//
//   0  8  capture time, microseconds since the Unix epoch
//   8  1  flags: 0x01 keyframe, 0x02 HEVC (else H.264)
//   9  4  length of the access unit that follows the header
//  13  2  cursor x, 0xFFFF when the frame carries no cursor position
//  15  2  cursor y, likewise
//  17  4  frame sequence number, 1 for the first frame of a stream
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vormel::protocol {

inline constexpr size_t kVideoHeaderSize = 21;
inline constexpr uint16_t kNoCursor = 0xFFFF;

struct VideoHeader {
  // Kept in microseconds, as sent: any 8 bytes a peer sends fit, where a
  // conversion to the system clock's nanoseconds could overflow.
  std::chrono::sys_time<std::chrono::microseconds> captured;
  bool keyframe = false;
  bool hevc = false;
  uint32_t payloadLen = 0;
  uint16_t cursorX = kNoCursor;
  uint16_t cursorY = kNoCursor;
  uint32_t seq = 0;

  bool operator==(const VideoHeader&) const = default;
};

// Writes h into out.
void writeVideoHeader(std::span<uint8_t, kVideoHeaderSize> out, const VideoHeader& h);
std::array<uint8_t, kVideoHeaderSize> makeVideoHeader(const VideoHeader& h);

// Reads the header of a whole frame message (header and access unit). Fails
// when the message is shorter than the header or when its length field does
// not match the bytes that follow. Flag bits other than the two above are
// ignored.
Result<VideoHeader> parseVideoHeader(std::span<const uint8_t> message);

}  // namespace vormel::protocol
