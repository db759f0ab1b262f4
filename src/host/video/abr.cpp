#include "host/video/abr.h"

#include <algorithm>

namespace vormel::host {

AbrController::Decision AbrController::update(const AbrSignal& s) {
  const int cur = curKbps;
  const uint64_t high = std::max<uint64_t>(131072, uint64_t(cur) * 150 / 8);
  const uint64_t low = std::max<uint64_t>(16384, uint64_t(cur) * 30 / 8);
  // A P-frame turned away by a full send buffer is congestion too: below
  // about 3.5 Mbit/s the channel's limit (65536 bytes at least) is under
  // `high` (131072 at least), so the buffer alone would never show it and
  // the rate would stay above what the path carries.
  const bool congestedByBuffer = s.bufferedBytes > high || s.channelDrops > 0;
  // No new picture since the last evaluation: nothing to judge.
  if (s.sentSeq == prevSentSeq && !congestedByBuffer) return {cur, false};
  prevSentSeq = s.sentSeq;
  ++ticksSinceDecrease;
  const bool congested = congestedByBuffer || (s.samples > 0 && s.queueMs > 80);
  const bool calm = s.bufferedBytes < low && (s.samples == 0 || s.queueMs < 25);
  if (congested) {
    clearTicks = 0;
    // Cut again only once the viewer has seen a picture encoded after the
    // last cut (or the evidence has lasted long enough).
    bool viewerPassedAnchor = static_cast<int32_t>(s.clientSeq - anchorSeq) > 0;
    if (!anchorArmed || viewerPassedAnchor || ticksSinceDecrease > 6) {
      curKbps = static_cast<int>(cur * 0.85);
      anchorSeq = s.sentSeq;
      anchorArmed = true;
      ticksSinceDecrease = 0;
    }
  } else if (calm) {
    if (++clearTicks >= 3) {
      curKbps = cur + std::max(500, cur * 5 / 100);
      clearTicks = 0;
    }
  } else {
    clearTicks = 0;
  }
  curKbps = std::clamp(curKbps, minKbps, maxKbps);
  return {curKbps, curKbps != cur};
}

}  // namespace vormel::host

// --- the bitrate worker -------------------------------------------------------

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/task.h"
#include "host/video/video_stream.h"

namespace vormel::host {

void VideoStream::bitrateLoop(std::shared_ptr<capture::Pipeline> p, std::stop_token stop, int ceiling) {
  using Clock = std::chrono::steady_clock;
  AbrController ctl(ceiling);
  auto next = Clock::now();
  for (;;) {
    next += std::chrono::milliseconds(300);
    if (!sleepUntil(stop, next)) return;
    std::shared_ptr<RTCVideo> r = rtc();
    const bool channel = r && r->isOpen();
    auto fb = abrFeedback_.load();
    const bool fresh = fb && Clock::now() - fb->at < std::chrono::seconds(1);
    if (!channel && !fresh) continue;
    AbrSignal s;
    s.sentSeq = lastSentSeq_.load();
    s.bufferedBytes = channel ? r->bufferedAmount() : 0;
    s.channelDrops = takeChannelDrops();
    if (fresh) {
      s.queueMs = fb->queueMs;
      s.samples = fb->samples;
      s.clientSeq = fb->lastSeq;
    }
    auto d = ctl.update(s);
    if (!d.changed || !p) continue;
    p->setBitrate(d.kbps);
    targetBps_.store(int64_t(d.kbps) * 1000);
    VLOG("ABR: bitrate={}kbps buffered={} queueMs={:.0f} samples={} sentSeq={} clientSeq={}", d.kbps, s.bufferedBytes,
         s.queueMs, s.samples, s.sentSeq, s.clientSeq);
  }
}

}  // namespace vormel::host
