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
    if (!validJobID(h->JobID) || h->Lane < 0 || h->Lane >= kMaxLanes) std::abort();
  }
  auto have = DecodeMessage<JobHave>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!have) return 0;
  Manifest m;
  m.Files = {{0, "a", 3 * kMinChunkSize + 1, 0}, {1, "b", 0, 0}, {2, "c", 9 * kMinChunkSize, 0}};
  Sender s("job-fuzz0", m, kMinChunkSize, [](const FileEntry&) { return std::string("/nonexistent"); });
  s.ApplyHave(have->Have);
  auto p = s.Progress();
  if (p.BytesDone < 0 || p.BytesDone > p.BytesTotal || p.FilesDone > p.FilesTotal) std::abort();
  Scheduler sched(m.Files, kMinChunkSize, have->Have);
  if (sched.Remaining() > 4 + 9) std::abort();
  while (auto ref = sched.Next(0)) {
    if (ref->FileIdx > 2 || ref->ChunkIdx >= ChunkCount(m.Files[ref->FileIdx].Size, kMinChunkSize)) std::abort();
  }
  return 0;
}
