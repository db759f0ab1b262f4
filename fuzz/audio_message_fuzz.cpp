// An audio message from a peer: any bytes give a packet inside the message's
// bounds or an error, never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/audio_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::protocol;
  std::span<const uint8_t> msg(data, size);
  auto p = parseAudioMessage(msg);
  if (!p) return 0;
  if (p->opus.empty() || p->opus.size() > kMaxOpusPacket || p->opus.data() != data + kAudioHeaderSize ||
      !validAudioSamples(p->header.samples)) {
    __builtin_trap();
  }
  auto again = makeAudioMessage(p->header, p->opus);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  return 0;
}
