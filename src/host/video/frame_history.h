// What became of a session's recent pictures, so that a viewer that lost a
// P-frame on the unreliable data channel gets that very picture again
// instead of waiting for a keyframe.
//
// The viewer notices a gap in "seq" and sends, on the "video" data channel
// itself, a text message {"type":"frame-nack","seqs":[N, ...]} naming the
// pictures it misses (docs/video-recovery.md). The host answers from here:
// - a picture sent on the channel is sent there again;
// - a picture sent on the WebSocket is still on its way: nothing;
// - a picture that was lost (evicted from the WebSocket's P-frame slot) or
//   is no longer kept: the next picture becomes a keyframe (once per gap);
// - a picture older than the newest keyframe, or never sent: nothing.
// The viewer decodes strictly in order, so it never shows a picture decoded
// against a missing reference; it holds later pictures until the gap fills.
//
// Threads: the stream worker records, the transport's loop thread answers
// nacks; mu_ is a leaf lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::host {

using FrameBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Bounds of a nack a viewer sends: its text and the pictures it names.
inline constexpr size_t kMaxNackText = 1024;
inline constexpr size_t kMaxNackSeqs = 32;

// The seq numbers of a "frame-nack" text; an error for anything else
// (oversized, not JSON, another type, too many or non-32-bit numbers).
Result<std::vector<uint32_t>> parseFrameNack(std::string_view text);

class FrameHistory {
 public:
  // Pictures remembered (about 4 s at 60 frames a second), and the bytes of
  // channel pictures kept for resending; the oldest go first.
  static constexpr size_t kMaxFrames = 256;
  static constexpr size_t kMaxBytes = 8u << 20;

  enum class Route { kChannel, kWebSocket, kDropped };

  // Recording, by the stream worker, in sequence order.
  void keyframe(uint32_t seq);
  void sentOnChannel(uint32_t seq, FrameBytes data);
  void sentOnWebSocket(uint32_t seq);
  void dropped(uint32_t seq);

  struct Answer {
    std::vector<FrameBytes> resend;  // in the order asked
    bool keyframe = false;           // the next picture should be a keyframe
  };
  // Answers a nack; an answer that wants a keyframe also leaves the request
  // for the stream worker (takeKeyframeRequest).
  Answer answerNack(std::span<const uint32_t> seqs);
  bool takeKeyframeRequest() { return keyWanted_.exchange(false); }

 private:
  struct Entry {
    uint32_t seq;
    Route route;
    FrameBytes data;  // kChannel while kept; released when over kMaxBytes
  };
  void add(Entry e);

  std::mutex mu_;
  std::deque<Entry> entries_;  // ascending seq (modulo 2^32), under mu_
  size_t bytes_ = 0;           // of kept data, under mu_
  bool haveKey_ = false;       // under mu_
  uint32_t lastKey_ = 0;       // under mu_
  bool keyAsked_ = false;      // a keyframe was asked since the last one, under mu_
  std::atomic<bool> keyWanted_{false};
};

}  // namespace vormel::host
