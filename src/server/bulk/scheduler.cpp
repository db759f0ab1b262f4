/*
 * Hands out the chunks a peer still lacks and follows each one until it is settled. The
 * constructor fills queue_ in the order of the file list, leaving out what the have already
 * covers. Next moves a chunk into inflight_ under its lane; Ack, Nack or LaneLost takes it out
 * again, for good or back to the front of the queue. After construction mu_ guards this shared
 * state.
 */
#include "server/bulk/scheduler.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "server/bulk/frame.h"

namespace vormel::bulk {

Scheduler::Scheduler(std::span<const FileEntry> files, uint32_t chunkSize, const Have& have) {
  // Index the have once: its lists come from the peer and may be long, so
  // the per-file lookups must not scan them.
  std::vector<DoneRange> done = have.Done;
  std::sort(done.begin(), done.end(), [](const DoneRange& a, const DoneRange& b) { return a.First < b.First; });
  std::unordered_map<uint32_t, size_t> firstEntry;
  // emplace keeps the first of duplicate entries, the one a scan by FileBitmap would find.
  for (size_t k = 0; k < have.Files.size(); ++k) firstEntry.emplace(have.Files[k].Idx, k);
  // Overlapping or touching ranges merged, so that membership is a binary
  // search.
  std::vector<DoneRange> merged;
  for (const DoneRange& r : done) {
    if (r.First > r.Last) continue;
    // The sum is 64-bit because a Last of UINT32_MAX plus one would wrap to 0. Ranges 0-3 and 4-6
    // become 0-6.
    if (!merged.empty() && uint64_t{r.First} <= uint64_t{merged.back().Last} + 1) {
      merged.back().Last = std::max(merged.back().Last, r.Last);
    } else {
      merged.push_back(r);
    }
  }
  done = std::move(merged);
  auto inDone = [&](uint32_t idx) {
    // Only the last range starting at or before idx can hold it: with 0-6 and 10-12, index 8 is
    // checked against 0-6 and is not done.
    auto it = std::upper_bound(done.begin(), done.end(), idx,
                               [](uint32_t v, const DoneRange& r) { return v < r.First; });
    return it != done.begin() && std::prev(it)->Last >= idx;
  };

  for (const FileEntry& f : files) {
    if (inDone(f.Idx)) continue;
    uint64_t c64 = ChunkCount(f.Size, chunkSize);
    uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(c64, UINT32_MAX));
    std::optional<Bitmap> bm;
    if (auto it = firstEntry.find(f.Idx); it != firstEntry.end()) {
      Have one;
      one.Files.push_back(have.Files[it->second]);
      auto got = one.FileBitmap(f.Idx, c);
      if (got) bm = std::move(*got);  // a bad bitmap: the file is sent whole
    }
    for (uint32_t i = 0; i < c; ++i) {
      if (!bm || !bm->Test(i)) queue_.push_back({f.Idx, i});
    }
  }
}

std::optional<ChunkRef> Scheduler::Next(int lane) {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    ChunkRef ref = queue_.front();
    queue_.pop_front();
    if (failed_.contains(ref.FileIdx)) continue;
    inflight_[ref] = lane;
    return ref;
  }
  return std::nullopt;
}

bool Scheduler::Ack(ChunkRef ref) {
  std::lock_guard lock(mu_);
  if (inflight_.erase(ref) == 0) return false;
  attempts_.erase(ref);
  return true;
}

bool Scheduler::Nack(ChunkRef ref, bool transient) {
  std::lock_guard lock(mu_);
  // A chunk no longer in flight, say because its lane was lost, is not counted as a failure.
  if (inflight_.erase(ref) == 0) return true;
  // A transient failure is retried ahead of the queue until the count reaches kMaxChunkAttempts; a
  // permanent one skips the count and fails the file at once.
  if (transient && ++attempts_[ref] < kMaxChunkAttempts) {
    queue_.push_front(ref);
    return true;
  }
  if (!failed_.contains(ref.FileIdx)) {
    failed_[ref.FileIdx] = transient ? fmt::format("chunk {} failed {} times", ref.ChunkIdx, kMaxChunkAttempts)
                                     : std::string("permanent write error");
    std::erase_if(queue_, [&](const ChunkRef& q) { return q.FileIdx == ref.FileIdx; });
    // With its other chunks forgotten too, late acks for this file return false.
    std::erase_if(inflight_, [&](const auto& kv) { return kv.first.FileIdx == ref.FileIdx; });
  }
  return false;
}

int Scheduler::LaneLost(int lane) {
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
  std::sort(back.begin(), back.end());
  // Lost chunks go out before the rest. attempts_ is untouched, so a dropped lane uses up none of
  // their tries.
  queue_.insert(queue_.begin(), back.begin(), back.end());
  return static_cast<int>(back.size());
}

std::map<uint32_t, std::string> Scheduler::FailedFiles() const {
  std::lock_guard lock(mu_);
  return failed_;
}

size_t Scheduler::Remaining() const {
  std::lock_guard lock(mu_);
  return queue_.size() + inflight_.size();
}

}  // namespace vormel::bulk
