// A viewer's "frame-nack" on the video data channel: any bytes give a list
// of at most kMaxNackSeqs sequence numbers or an error, never a crash; the
// history answers any list without reading past what it keeps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "host/video/frame_history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::host;
  auto seqs = parseFrameNack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!seqs) return 0;
  if (seqs->size() > kMaxNackSeqs) __builtin_trap();
  FrameHistory history;
  history.keyframe(1);
  for (uint32_t seq = 2; seq <= 8; ++seq) {
    if (seq % 3 == 0) {
      history.sentOnWebSocket(seq);
    } else if (seq == 7) {
      history.dropped(seq);
    } else {
      history.sentOnChannel(seq, std::make_shared<const std::vector<uint8_t>>(16, static_cast<uint8_t>(seq)));
    }
  }
  (void)history.answerNack(*seqs);
  return 0;
}
