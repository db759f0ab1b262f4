#include "protocol/audio_header.h"

#include <fmt/format.h>

namespace vormel::protocol {
namespace {

void put(std::span<uint8_t, kAudioHeaderSize> out, size_t off, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[off + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

uint64_t get(std::span<const uint8_t> in, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[off + i];
  return v;
}

}  // namespace

bool validAudioSamples(uint32_t n) {
  switch (n) {
    case 120:
    case 240:
    case 480:
    case 960:
    case 1920:
    case 2880:
      return true;
    default:
      return false;
  }
}

void writeAudioHeader(std::span<uint8_t, kAudioHeaderSize> out, const AudioHeader& h) {
  put(out, 0, static_cast<uint64_t>(h.captured.time_since_epoch().count()), 8);
  put(out, 8, h.seq, 4);
  put(out, 12, h.samples, 2);
}

std::vector<uint8_t> makeAudioMessage(const AudioHeader& h, std::span<const uint8_t> opus) {
  std::vector<uint8_t> out(kAudioHeaderSize + opus.size());
  writeAudioHeader(std::span<uint8_t, kAudioHeaderSize>(out.data(), kAudioHeaderSize), h);
  std::copy(opus.begin(), opus.end(), out.begin() + kAudioHeaderSize);
  return out;
}

Result<AudioPacket> parseAudioMessage(std::span<const uint8_t> message) {
  if (message.size() <= kAudioHeaderSize) {
    return fail(fmt::format("audio message: {} bytes, no packet after the header", message.size()));
  }
  if (message.size() > kMaxAudioMessage) {
    return fail(fmt::format("audio message: {} bytes, more than {}", message.size(), kMaxAudioMessage));
  }
  AudioPacket p;
  p.header.captured = std::chrono::sys_time<std::chrono::microseconds>(
      std::chrono::microseconds(static_cast<int64_t>(get(message, 0, 8))));
  p.header.seq = static_cast<uint32_t>(get(message, 8, 4));
  p.header.samples = static_cast<uint16_t>(get(message, 12, 2));
  if (!validAudioSamples(p.header.samples)) {
    return fail(fmt::format("audio message: {} samples is no Opus packet duration", p.header.samples));
  }
  p.opus = message.subspan(kAudioHeaderSize);
  return p;
}

}  // namespace vormel::protocol
