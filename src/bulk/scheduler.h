// The sending side's chunk queue: built from the manifest and the receiver's
// Have, shared by all lanes of a job.
//
// Thread safety: every operation takes mu_ for its whole run and blocks on
// nothing else; lane threads call next, ack, nack and laneLost concurrently.
// Invariants: a chunk is in at most one of queue_ and inflight_; once a file
// is in failed_ none of its chunks is queued or in flight, and it stays
// failed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "bulk/bitmap.h"
#include "bulk/manifest.h"

namespace vormel::bulk {

struct ChunkRef {
  uint32_t fileIdx = 0;
  uint32_t chunkIdx = 0;
  bool operator==(const ChunkRef&) const = default;
  auto operator<=>(const ChunkRef&) const = default;
};

struct ChunkRefHash {
  size_t operator()(const ChunkRef& r) const {
    return std::hash<uint64_t>{}((uint64_t{r.fileIdx} << 32) | r.chunkIdx);
  }
};

inline constexpr int kMaxChunkAttempts = 3;

class Scheduler {
 public:
  // files in manifest order. Files in a Done range of have are skipped;
  // otherwise every chunk whose bit is clear in the file's bitmap is queued
  // (all of them when the have has no usable bitmap for it).
  // NewScheduler of the design.
  Scheduler(std::span<const FileEntry> files, uint32_t chunkSize, const Have& have);

  // The next chunk for lane, or nullopt when nothing is queued.
  std::optional<ChunkRef> next(int lane);
  // True when ref was in flight; it is now delivered.
  bool ack(ChunkRef ref);
  // True when the chunk goes back for another try (or was not in flight);
  // false when its file has failed: after the 3rd transient failure of the
  // chunk or at once for a permanent one.
  bool nack(ChunkRef ref, bool transient);
  // Puts the chunks in flight on lane back at the front of the queue, in
  // ascending order; returns how many.
  int laneLost(int lane);
  std::map<uint32_t, std::string> failedFiles() const;
  // Queued plus in-flight chunks; the job's sending is over at 0.
  size_t remaining() const;

 private:
  mutable std::mutex mu_;
  std::deque<ChunkRef> queue_;
  std::unordered_map<ChunkRef, int, ChunkRefHash> inflight_;
  std::unordered_map<ChunkRef, int, ChunkRefHash> attempts_;
  std::map<uint32_t, std::string> failed_;
};


}  // namespace vormel::bulk
