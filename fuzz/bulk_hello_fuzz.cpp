// What a peer says before data flows: the lane greeting, and the have that
// tells a sender what to schedule. A hostile have (huge ranges, bad
// bitmaps, indices outside the manifest) must schedule only real chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bulk/frame.h"
#include "bulk/messages.h"
#include "bulk/sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::bulk;
  std::span<const uint8_t> msg(data, size);
  if (auto h = isLaneHello(msg)) {
    if (!validJobID(h->jobId) || h->lane < 0 || h->lane >= kMaxLanes) std::abort();
  }
  auto have = decodeMessage<JobHave>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!have) return 0;
  Manifest m;
  m.files = {{0, "a", 3 * kMinChunkSize + 1, 0}, {1, "b", 0, 0}, {2, "c", 9 * kMinChunkSize, 0}};
  Sender s("job-fuzz0", m, kMinChunkSize, [](const FileEntry&) { return std::string("/nonexistent"); });
  s.applyHave(have->have);
  auto p = s.progress();
  if (p.bytesDone < 0 || p.bytesDone > p.bytesTotal || p.filesDone > p.filesTotal) std::abort();
  Scheduler sched(m.files, kMinChunkSize, have->have);
  if (sched.remaining() > 4 + 9) std::abort();
  while (auto ref = sched.next(0)) {
    if (ref->fileIdx > 2 || ref->chunkIdx >= chunkCount(m.files[ref->fileIdx].size, kMinChunkSize)) std::abort();
  }
  return 0;
}
