// The two outbound queues of a session and the choice between them.
//
// writeCh (capacity 8) carries control messages, keyframes and the P-frames
// pinned behind a keyframe, in order; pFrameCh (capacity 1) holds only the
// newest unpinned P-frame; audioCh (capacity 8, 80 ms of sound) the newest
// audio messages, the oldest dropped when it is full. The writer takes
// audio before a P-frame. Many producers, one consumer (the writer).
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
  int msgType = 0;  // 1 text (JSON control message), 2 binary (video frame), 3 audio, kCloseAfterJob
  std::vector<uint8_t> data;
};

class WriteQueues {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kWriteChCapacity = 8;
  static constexpr size_t kPFrameChCapacity = 1;
  static constexpr size_t kAudioChCapacity = 8;

  // writeCh: waits up to `timeout` for room. False on time-out or close.
  bool pushControl(WsWriteJob job, Clock::duration timeout);
  // writeCh: waits as long as needed. False when closed or `stop` fires first.
  bool pushWait(WsWriteJob job, std::stop_token stop);
  // pFrameCh: removes an unsent P-frame; true when one was removed.
  bool discardPFrame();
  // pFrameCh: puts without waiting; false when full or closed.
  bool tryPushPFrame(WsWriteJob job);

  // audioCh: puts without waiting, dropping the oldest message when full;
  // false only when closed.
  bool pushAudio(WsWriteJob job);

  // The writer: the next job from writeCh or, before a P-frame, audioCh
  // (writeCh and the other chosen at random when both hold one, so neither
  // can starve the other), or nullopt when `until` passes or the queues are
  // closed.
  std::optional<WsWriteJob> pop(Clock::time_point until);

  void close();
  bool closed() const;
  // Wakes producers waiting in pushWait so that they re-check their stop.
  void wakeAll();
  size_t writeChSize() const;
  size_t pFrameChSize() const;
  size_t audioChSize() const;
  // Audio messages dropped because audioCh was full.
  uint64_t audioDropped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // both directions: room, jobs, close
  std::deque<WsWriteJob> writeCh_;
  std::deque<WsWriteJob> pFrameCh_;
  std::deque<WsWriteJob> audioCh_;
  uint64_t audioDropped_ = 0;
  bool closed_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace vormel::host
