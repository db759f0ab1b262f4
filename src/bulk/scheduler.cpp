/*
 * Tracks each chunk of a job from queued to in flight to settled. The constructor fills queue_ by
 * file and then by chunk; next moves the front entry to inflight_ under the asking lane, and ack,
 * nack or laneLost takes it out again. Retries go to the front of the queue, ahead of untouched
 * chunks.
 */
#include "bulk/scheduler.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "bulk/frame.h"

namespace vormel::bulk {

Scheduler::Scheduler(std::span<const FileEntry> files, uint32_t chunkSize, const Have& have) {
  // Indexed once: the have comes from the peer and may be long.
  HaveIndex index(have);
  for (const FileEntry& f : files) {
    if (index.fileDone(f.idx)) continue;
    uint64_t c64 = chunkCount(f.size, chunkSize);
    uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(c64, UINT32_MAX));
    std::optional<Bitmap> bm;
    // A bitmap error and an absent bitmap both leave bm empty, so the loop below queues every
    // chunk.
    if (auto got = index.fileBitmap(f.idx, c)) bm = std::move(*got);  // a bad bitmap: the file is sent whole
    for (uint32_t i = 0; i < c; ++i) {
      // With 4 chunks and bits 0 and 2 set, chunks 1 and 3 are queued.
      if (!bm || !bm->test(i)) queue_.push_back({f.idx, i});
    }
  }
}

std::optional<ChunkRef> Scheduler::next(int lane) {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    ChunkRef ref = queue_.front();
    queue_.pop_front();
    if (failed_.contains(ref.fileIdx)) continue;
    inflight_[ref] = lane;
    return ref;
  }
  return std::nullopt;
}

bool Scheduler::ack(ChunkRef ref) {
  std::lock_guard lock(mu_);
  // A repeated or late acknowledgement finds nothing in flight; false keeps the caller from
  // counting the chunk twice.
  if (inflight_.erase(ref) == 0) return false;
  attempts_.erase(ref);
  return true;
}

bool Scheduler::nack(ChunkRef ref, bool transient) {
  std::lock_guard lock(mu_);
  if (inflight_.erase(ref) == 0) return true;
  // The first two transient failures raise the count to 1 and 2 and requeue the chunk; the third
  // makes it 3 and falls through to failing the file.
  if (transient && ++attempts_[ref] < kMaxChunkAttempts) {
    queue_.push_front(ref);
    return true;
  }
  if (!failed_.contains(ref.fileIdx)) {
    failed_[ref.fileIdx] = transient ? fmt::format("chunk {} failed {} times", ref.chunkIdx, kMaxChunkAttempts)
                                     : std::string("permanent write error");
    std::erase_if(queue_, [&](const ChunkRef& q) { return q.fileIdx == ref.fileIdx; });
    // Drops the file's chunks on other lanes as well, so their later acknowledgements are ignored.
    std::erase_if(inflight_, [&](const auto& kv) { return kv.first.fileIdx == ref.fileIdx; });
  }
  return false;
}

int Scheduler::laneLost(int lane) {
  std::lock_guard lock(mu_);
  std::vector<ChunkRef> back;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    if (it->second == lane) {
      back.push_back(it->first);
      it = inflight_.erase(it);
    } else {
      ++it;
    }
  }
  // The hash map yields no useful order, so chunks 7 and 5 are sorted to 5, 7 before going back.
  // attempts_ is untouched: losing a lane does not use up a try.
  std::sort(back.begin(), back.end());
  queue_.insert(queue_.begin(), back.begin(), back.end());
  return static_cast<int>(back.size());
}

std::map<uint32_t, std::string> Scheduler::failedFiles() const {
  std::lock_guard lock(mu_);
  return failed_;
}

size_t Scheduler::remaining() const {
  std::lock_guard lock(mu_);
  return queue_.size() + inflight_.size();
}

}  // namespace vormel::bulk
