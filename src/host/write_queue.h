// The two outbound queues of a session and the choice between them.
//
// writeCh (capacity 8) carries control messages, keyframes and the P-frames
// pinned behind a keyframe, in order; pFrameCh (capacity 1) holds only the
// newest unpinned P-frame. Many producers, one consumer (the writer).
// Closing (the session's stopWrite) releases every waiting producer and the
// consumer; jobs still queued are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <vector>

namespace vormel::host {

// msgType of the job after which the writer closes the connection.
inline constexpr int kCloseAfterJob = 0;

struct WsWriteJob {
  int msgType = 0;  // 1 text (JSON control message), 2 binary (video frame), kCloseAfterJob
  std::vector<uint8_t> data;
};

class WriteQueues {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kWriteChCapacity = 8;
  static constexpr size_t kPFrameChCapacity = 1;

  // writeCh: waits up to `timeout` for room. False on time-out or close.
  bool pushControl(WsWriteJob job, Clock::duration timeout);
  // writeCh: waits as long as needed. False when closed or `stop` fires first.
  bool pushWait(WsWriteJob job, std::stop_token stop);
  // pFrameCh: removes an unsent P-frame; true when one was removed.
  bool discardPFrame();
  // pFrameCh: puts without waiting; false when full or closed.
  bool tryPushPFrame(WsWriteJob job);

  // The writer: the next job from either queue (chosen at random when both
  // hold one, so neither can starve the other), or nullopt when `until`
  // passes or the queues are closed.
  std::optional<WsWriteJob> pop(Clock::time_point until);

  void close();
  bool closed() const;
  // Wakes producers waiting in pushWait so that they re-check their stop.
  void wakeAll();
  size_t writeChSize() const;
  size_t pFrameChSize() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // both directions: room, jobs, close
  std::deque<WsWriteJob> writeCh_;
  std::deque<WsWriteJob> pFrameCh_;
  bool closed_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace vormel::host
