#include "platform/wayland/stream_capture.h"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <chrono>
#include <vector>

#include "base/task.h"
#include "capture/latest_picture.h"
#include "platform/wayland/pipewire_stream.h"

namespace vormel::platform::wayland {

using Clock = std::chrono::steady_clock;

void WakingStream::wake() {
  {
    std::lock_guard lk(mu);
    news = true;
  }
  cv.notify_all();
}

void runStreamCapture(std::stop_token stop, WakingStream& s, int w, int h, const StreamCaptureLoop& loop) {
  capture::PipelineRunner& runner = loop.runner;
  capture::LatestPicture pictures(w, h);
  std::jthread encoding(guarded(loop.encoderThread, [&](std::stop_token encStop) {
    while (capture::I420Buffer* b = pictures.take(encStop)) {
      capture::Picture pic;
      pic.format = capture::PixelFormat::kI420;
      pic.planes[0] = b->y.data();
      pic.planes[1] = b->u.data();
      pic.planes[2] = b->v.data();
      pic.strides[0] = w;
      pic.strides[1] = pic.strides[2] = w / 2;
      runner.encode(pic, b->ptsUs, b->forceKey);
      pictures.done();
    }
  }));
  StreamPicture latest;
  bool have = false;  // latest holds a picture (also one of a stream replaced)
  if (loop.carried != nullptr && !loop.carried->bgra.empty()) {
    latest = *loop.carried;
    latest.sequence = 0;  // the stream's own first picture is new
    have = true;
  }
  struct Leave {
    const StreamCaptureLoop& loop;
    StreamPicture& latest;
    bool& have;
    ~Leave() {
      if (loop.carried != nullptr && have) *loop.carried = latest;
    }
  } leave{loop, latest, have};
  std::vector<uint8_t> scaled;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(s.mu);
      const bool want = runner.keyRequested() || runner.pictureWanted();
      if (want && have) {
        s.cv.wait_until(lk, stop, next, [&] { return s.news; });
      } else {
        // Nothing asked for: only a new picture (or a key request noticed
        // at the next interval) wakes the thread.
        s.cv.wait_until(lk, stop, Clock::now() + runner.frameInterval() * 4, [&] { return s.news; });
      }
      s.news = false;
    }
    if (stop.stop_requested()) return;
    switch (loop.turn ? loop.turn() : StreamTurn::kGoOn) {
      case StreamTurn::kStop:
        return;
      case StreamTurn::kReplaced:
        latest.sequence = 0;  // the new stream counts from the start; its first picture is new
        continue;
      case StreamTurn::kGoOn:
        break;
    }
    if (s.pw->ended()) {
      loop.log("stream stopped: " + s.pw->endReason());
      if (loop.stopped) loop.stopped(loop.endedReason);
      return;
    }
    // Paced: at most one picture per frame interval.
    if (!sleepUntil(stop, next)) return;
    const auto interval = runner.frameInterval();
    next += interval;
    if (next + interval < Clock::now()) next = Clock::now();
    const bool fresh = s.pw->copyPicture(&latest);
    have = have || fresh;
    const bool key = runner.keyRequested() || runner.pictureWanted();
    if (!fresh && !(key && have)) continue;

    const uint8_t* src = latest.bgra.data();
    int stride = latest.stride;
    if (latest.width != w || latest.height != h) {
      // The stream changed size (the monitor was resized): fitted to the
      // start's size until the portable side restarts on the display change
      // (a portal announces none, so there it stays fitted).
      scaled.resize(static_cast<size_t>(w) * h * 4);
      libyuv::ARGBScale(latest.bgra.data(), latest.stride, latest.width, latest.height, scaled.data(), w * 4, w, h,
                        libyuv::kFilterBilinear);
      src = scaled.data();
      stride = w * 4;
    }
    capture::I420Buffer& out = pictures.writable();
    libyuv::ARGBToI420(src, stride, out.y.data(), w, out.u.data(), w / 2, out.v.data(), w / 2, w, h);
    out.forceKey = runner.takeKeyRequest();
    out.ptsUs = latest.ptsUs;
    pictures.publish();
    if (loop.converted != nullptr) ++*loop.converted;
  }
}

}  // namespace vormel::platform::wayland
