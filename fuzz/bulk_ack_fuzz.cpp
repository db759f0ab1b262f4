// Acknowledgements from a peer driving a sender: any sequence of frames,
// valid or not, must keep the sender's bookkeeping sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bulk/sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::bulk;
  Manifest m;
  m.files = {{0, "a", 3 * kMinChunkSize, 0}, {1, "b", 1, 0}, {2, "c", 0, 0}};
  // Nothing is ever read: the resolver points nowhere and no chunk is taken.
  Sender s("job-fuzz0", m, kMinChunkSize, [](const FileEntry&) { return std::string("/nonexistent"); });
  s.applyHave(Have{});
  for (size_t off = 0; off + kAckLen <= size; off += kAckLen) {
    auto ack = decodeAck(std::span<const uint8_t>(data + off, kAckLen));
    if (!ack) continue;
    s.onAck(*ack);
  }
  auto p = s.progress();
  if (p.bytesDone < 0 || p.bytesDone > p.bytesTotal || p.filesDone > p.filesTotal) std::abort();
  s.laneLost(0);
  (void)s.failedFileErrors();
  return 0;
}
