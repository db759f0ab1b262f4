// Hands converted pictures from a capture thread to an encoder thread so
// that a slow encode never delays the next grab: the encoder always takes
// the newest picture, and one it had no time for is replaced, not queued.
//
// Three I420 buffers rotate between the roles "being written" (capture
// thread only), "newest, waiting" and "being encoded" (encoder thread only),
// so the capture thread always has a buffer to write into without waiting.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace vormel::capture {

struct I420Buffer {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  uint64_t ptsUs = 0;
  bool forceKey = false;

  void resize(int w, int h) {
    width = w;
    height = h;
    y.resize(static_cast<size_t>(w) * h);
    u.resize(static_cast<size_t>(w / 2) * (h / 2));
    v.resize(u.size());
  }
};

class LatestPicture {
 public:
  LatestPicture(int width, int height) {
    for (auto& b : bufs_) b.resize(width, height);
  }

  // Capture thread: the buffer to fill next (not waiting, not being encoded).
  I420Buffer& writable() {
    std::lock_guard lock(mu_);
    for (int i = 0; i < 3; ++i) {
      if (i != waiting_ && i != encoding_) {
        writing_ = i;
        break;
      }
    }
    return bufs_[writing_];
  }

  // Capture thread: the filled buffer becomes the newest picture. A picture
  // still waiting is dropped, but a keyframe it asked for moves to the new
  // one. Returns true when a picture was dropped.
  bool publish() {
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      if (waiting_ >= 0) {
        dropped = true;
        ++dropped_;
        bufs_[writing_].forceKey |= bufs_[waiting_].forceKey;
      }
      waiting_ = writing_;
      writing_ = -1;
    }
    cv_.notify_one();
    return dropped;
  }

  // Encoder thread: the newest picture, waiting for one until stop is
  // requested (then empty). The buffer stays the encoder's until done().
  I420Buffer* take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return waiting_ >= 0; })) return nullptr;
    encoding_ = waiting_;
    waiting_ = -1;
    return &bufs_[encoding_];
  }

  // Encoder thread: finished with the taken buffer.
  void done() {
    std::lock_guard lock(mu_);
    encoding_ = -1;
  }

  uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::array<I420Buffer, 3> bufs_;
  int writing_ = -1;   // under mu_
  int waiting_ = -1;   // under mu_
  int encoding_ = -1;  // under mu_
  uint64_t dropped_ = 0;
};

}  // namespace vormel::capture
