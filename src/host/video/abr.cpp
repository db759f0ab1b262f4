#include "host/video/abr.h"

#include <algorithm>

namespace vormel::host {

AbrController::Decision AbrController::update(const AbrSignal& s) {
  const int cur = curKbps;
  const int curF = curFps;
  const uint64_t high = std::max<uint64_t>(131072, uint64_t(cur) * 150 / 8);
  const uint64_t low = std::max<uint64_t>(16384, uint64_t(cur) * 30 / 8);
  // A P-frame turned away by a full send buffer is congestion too: below
  // about 3.5 Mbit/s the channel's limit (65536 bytes at least) is under
  // `high` (131072 at least), so the buffer alone would never show it and
  // the rate would stay above what the path carries.
  const bool congestedByBuffer = s.bufferedBytes > high || s.channelDrops > 0;
  // No new picture since the last evaluation: nothing to judge.
  if (s.sentSeq == prevSentSeq && !congestedByBuffer) return {cur, false, curF, false};
  // Pictures numbered per second since the last evaluation that judged.
  double sentFps = 0;
  if (judgedBefore && s.at > prevAt) {
    sentFps = static_cast<uint32_t>(s.sentSeq - prevSentSeq) / std::chrono::duration<double>(s.at - prevAt).count();
  }
  judgedBefore = true;
  prevAt = s.at;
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
  updateFrameRate(s, sentFps);
  return {curKbps, curKbps != cur, curFps, curFps != curF};
}

void AbrController::updateFrameRate(const AbrSignal& s, double sentFps) {
  ++ticksSinceFpsCut;
  // Without the viewer's measurements nothing holds the rate down.
  bool behind = false;
  bool keepingUp = true;
  if (s.samples > 0) {
    // Pictures wait at the viewer (in its decoder, or before it when its
    // page is busy) and it falls behind the stream: a standing queue in the
    // decoder that it is not working off (decoding more than is sent),
    // fewer pictures decoded than sent, or pictures dropped.
    const bool standingQueue = s.viewerBacklog > 2;
    const bool draining = sentFps > 0 && s.viewerFps > 1.05 * sentFps;
    const bool slower = s.viewerFps > 0 && sentFps > 0 && s.viewerFps < 0.85 * sentFps;
    behind = s.viewerDrops > 0 || (s.queueMs > 80 && ((standingQueue && !draining) || slower));
    keepingUp = !behind && !standingQueue && (s.queueMs < 25 || sentFps == 0 || s.viewerFps >= 0.9 * sentFps);
  }
  if (behind) {
    fpsClearTicks = 0;
    // As with the bitrate: cut again once the viewer has decoded a picture
    // sent after the last cut, or the evidence has lasted long enough.
    bool passed = static_cast<int32_t>(s.clientSeq - fpsAnchorSeq) > 0;
    if (!fpsAnchorArmed || passed || ticksSinceFpsCut > 6) {
      // A quarter fewer, and fewer than the viewer decoded, so that what
      // waits there drains; at most half at once (a viewer that stalled for
      // a moment reports a rate far below what it decodes).
      int fps = curFps * 3 / 4;
      if (s.viewerFps > 0) fps = std::min(fps, static_cast<int>(s.viewerFps * 0.9));
      curFps = std::max(fps, curFps / 2);
      fpsAnchorSeq = s.sentSeq;
      fpsAnchorArmed = true;
      ticksSinceFpsCut = 0;
    }
  } else if (keepingUp) {
    if (++fpsClearTicks >= 3) {
      curFps += std::max(2, curFps / 10);
      fpsClearTicks = 0;
    }
  } else {
    fpsClearTicks = 0;
  }
  curFps = std::clamp(curFps, minFps, maxFps);
}

}  // namespace vormel::host

// --- the bitrate worker -------------------------------------------------------

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/task.h"
#include "host/video/video_stream.h"

namespace vormel::host {

void VideoStream::bitrateLoop(std::shared_ptr<capture::Pipeline> p, std::stop_token stop, int ceiling, int maxFps) {
  using Clock = std::chrono::steady_clock;
  AbrController ctl(ceiling, maxFps);
  // The sound's share comes out of the video's.
  auto videoKbps = [this](int kbps) { return std::max(AbrController::kMinKbps, kbps - reservedKbps_.load()); };
  int reserved = 0;
  auto next = Clock::now();
  for (;;) {
    next += std::chrono::milliseconds(300);
    if (!sleepUntil(stop, next)) return;
    if (const int now = reservedKbps_.load(); now != reserved && p) {
      reserved = now;
      p->setBitrate(videoKbps(ctl.curKbps));
      targetBps_.store(int64_t(videoKbps(ctl.curKbps)) * 1000);
      VLOG("ABR: bitrate={}kbps ({}kbps for sound)", videoKbps(ctl.curKbps), reserved);
    }
    std::shared_ptr<RTCVideo> r = rtc();
    const bool channel = r && r->isOpen();
    auto fb = abrFeedback_.load();
    const bool fresh = fb && Clock::now() - fb->at < std::chrono::seconds(1);
    if (!channel && !fresh) continue;
    AbrSignal s;
    s.sentSeq = lastSentSeq_.load();
    s.at = Clock::now();
    s.bufferedBytes = channel ? r->bufferedAmount() : 0;
    s.channelDrops = takeChannelDrops();
    if (fresh) {
      s.queueMs = fb->queueMs;
      s.samples = fb->samples;
      s.clientSeq = fb->lastSeq;
      s.viewerFps = fb->fps;
      s.viewerDrops = fb->dropped;
      s.viewerBacklog = fb->backlog;
    }
    auto d = ctl.update(s);
    if (!p) continue;
    if (d.fpsChanged) {
      p->setFrameRate(d.fps);
      VLOG("ABR: fps={} queueMs={:.0f} viewerFps={:.0f} viewerBacklog={} viewerDrops={} samples={}", d.fps, s.queueMs,
           s.viewerFps, s.viewerBacklog, s.viewerDrops, s.samples);
    }
    if (!d.changed) continue;
    p->setBitrate(videoKbps(d.kbps));
    targetBps_.store(int64_t(videoKbps(d.kbps)) * 1000);
    VLOG("ABR: bitrate={}kbps buffered={} queueMs={:.0f} samples={} sentSeq={} clientSeq={}", d.kbps, s.bufferedBytes,
         s.queueMs, s.samples, s.sentSeq, s.clientSeq);
  }
}

}  // namespace vormel::host
