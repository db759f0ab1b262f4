#include "protocol/video_header.h"

#include <fmt/format.h>

namespace vormel::protocol {
namespace {

constexpr uint8_t kFlagKeyframe = 0x01;
constexpr uint8_t kFlagHevc = 0x02;

void put(std::span<uint8_t, kVideoHeaderSize> out, size_t off, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[off + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

uint64_t get(std::span<const uint8_t> in, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[off + i];
  return v;
}

}  // namespace

void writeVideoHeader(std::span<uint8_t, kVideoHeaderSize> out, const VideoHeader& h) {
  put(out, 0, static_cast<uint64_t>(h.captured.time_since_epoch().count()), 8);
  out[8] = static_cast<uint8_t>((h.keyframe ? kFlagKeyframe : 0) | (h.hevc ? kFlagHevc : 0));
  put(out, 9, h.payloadLen, 4);
  put(out, 13, h.cursorX, 2);
  put(out, 15, h.cursorY, 2);
  put(out, 17, h.seq, 4);
}

std::array<uint8_t, kVideoHeaderSize> makeVideoHeader(const VideoHeader& h) {
  std::array<uint8_t, kVideoHeaderSize> out{};
  writeVideoHeader(out, h);
  return out;
}

Result<VideoHeader> parseVideoHeader(std::span<const uint8_t> message) {
  if (message.size() < kVideoHeaderSize) {
    return fail(fmt::format("video frame: {} bytes, shorter than its header", message.size()));
  }
  VideoHeader h;
  auto us = static_cast<int64_t>(get(message, 0, 8));
  h.captured = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(us));
  uint8_t flags = message[8];
  h.keyframe = (flags & kFlagKeyframe) != 0;
  h.hevc = (flags & kFlagHevc) != 0;
  h.payloadLen = static_cast<uint32_t>(get(message, 9, 4));
  if (h.payloadLen != message.size() - kVideoHeaderSize) {
    return fail(fmt::format("video frame: header gives {} bytes, {} follow", h.payloadLen,
                            message.size() - kVideoHeaderSize));
  }
  h.cursorX = static_cast<uint16_t>(get(message, 13, 2));
  h.cursorY = static_cast<uint16_t>(get(message, 15, 2));
  h.seq = static_cast<uint32_t>(get(message, 17, 4));
  return h;
}

}  // namespace vormel::protocol
