// The sending half of a bulk job: turns scheduled chunks of the manifest's
// files into chunk frames and acknowledgements into scheduler decisions.
//
// Thread safety: all members may be called from any number of lane threads
// at once. mu_ guards sched_ (the pointer) and the counters; the scheduler
// and the handle cache have their own mutexes. Lock order: mu_ may be held
// while taking the handle cache's mutex (onAck closes a handle), never the
// reverse; the scheduler's mutex is never held while taking another lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bulk/frame.h"
#include "bulk/handles.h"
#include "bulk/manifest.h"
#include "bulk/progress.h"
#include "bulk/scheduler.h"

namespace vormel::bulk {

// Maps a manifest entry to the local file that holds its bytes.
using Resolver = std::function<std::string(const FileEntry&)>;

// One frame ready to go out. Frame points into the lane's buffer.
struct OutChunk {
  std::span<const uint8_t> frame;
  ChunkRef ref;
};

class Sender {
 public:
  // manifest: files[i].idx == i. A resolved path that cannot be opened or
  // read fails its file ("permanent write error") at its first chunk.
  Sender(std::string jobID, Manifest manifest, uint32_t chunkSize, Resolver resolve);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Schedules exactly what have says the receiver lacks; resets counters
  // and failures. Until the first call no chunk is handed out.
  void applyHave(const Have& have);
  // The next chunk frame for lane, built in buf (grown when too small);
  // nullopt when nothing is queued. Unreadable files are failed on the way.
  Result<std::optional<OutChunk>> nextChunk(int lane, std::vector<uint8_t>& buf);
  // True when the acknowledgement made its file fail.
  bool onAck(const Ack& ack);
  // Puts lane's chunks in flight back in front of the queue.
  int laneLost(int lane);
  // A have was applied and nothing is queued or in flight.
  bool done() const;
  std::map<uint32_t, std::string> failedFiles() const;
  // The failures by ascending file index, with manifest paths.
  std::vector<PathError> failedFileErrors() const;
  std::vector<ManifestPage> pages() const;
  bulk::Progress progress() const;
  // When the last acknowledgement of any lane arrived (or the last have was
  // applied): what an idle lane measures its peer's silence from.
  std::chrono::steady_clock::time_point lastAckAt() const;
  const std::string& jobId() const { return jobID_; }
  uint32_t chunkSize() const { return chunkSize_; }
  // Closes every cached source file.
  void close();

 private:
  std::shared_ptr<Scheduler> scheduler() const;

  mutable std::mutex mu_;
  const std::string jobID_;
  const Manifest manifest_;
  const uint32_t chunkSize_;
  std::shared_ptr<Scheduler> sched_;  // guarded by mu_; replaced whole by applyHave
  HandleCache handles_;
  int64_t bytesDone_ = 0;
  int64_t bytesTotal_ = 0;
  uint32_t filesDone_ = 0;
  std::unordered_map<uint32_t, uint32_t> fileAcked_;
  std::atomic<std::chrono::steady_clock::rep> lastAck_{0};
};

}  // namespace vormel::bulk
