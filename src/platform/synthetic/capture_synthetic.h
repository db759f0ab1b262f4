// The synthetic capture back end: a real back end without a screen. It draws
// a moving test pattern (a frame counter in big seven-segment digits and a
// bouncing box) at the size of the chosen display or window, encodes it with
// VideoEncoder and delivers real access units, so display-less hosts and
// tests run the whole video path. Displays and windows come from a list that
// tests set in process and other processes describe in a JSON layout file.
//
// Layout file (optional; re-read at every enumeration and start, and every
// 500 ms while displays are watched):
//   {"displays": [{"id": 1, "x": 0, "y": 0, "w": 1920, "h": 1080, "pw": 1920, "ph": 1080}],
//    "windows": [{"id": 101, "app": "Terminal", "title": "bash",
//                 "x": 100, "y": 100, "w": 800, "h": 600, "onScreen": true}]}
// A missing "displays" or "windows" keeps the default list; a missing field
// takes its default (display: id = position + 1, x = y = 0, w = 1920,
// h = 1080, pw = w, ph = h; window: id = 101 + position, app "App",
// title "Window <id>", x = y = 0, w = 800, h = 600, onScreen true). A file
// that does not parse is logged once and the previous list stays.
//
// Threads: pipelineStart/pipelineStop are serialised by opsMu_. The capture
// thread (run by runner_, capture/pipeline_runner.h) draws, encodes and calls
// onFrame; it touches only its own pattern, the runner's encoder and the
// atomics. pipelineForceKey, pipelineSetBitrate, pipelineSetFrameRate and pipelineIsHEVC may be
// called from any thread at any time; they never wait for the capture thread.
// The watch thread calls onDisplaysReconfigured, never while a lock of this
// class is held. Lock order: opsMu_ before the runner's lock; layoutMu_ is a
// leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/backend.h"
#include "capture/encoder/video_encoder.h"
#include "capture/pipeline_runner.h"

namespace vormel::capture {

struct SyntheticDisplay {
  uint32_t id = 1;
  int32_t x = 0, y = 0;          // origin in global points
  int32_t w = 1920, h = 1080;    // capture size in pixels
  int32_t pw = 1920, ph = 1080;  // size in points
  bool operator==(const SyntheticDisplay&) const = default;
};

struct SyntheticWindow {
  uint32_t id = 0;
  std::string app;
  std::string title;
  int32_t x = 0, y = 0, w = 0, h = 0;  // frame in global points
  bool onScreen = true;
  bool operator==(const SyntheticWindow&) const = default;
};

// The moving picture, in I420. Each draw restores only the regions the last
// picture changed, so a frame costs far less than a full redraw.
class TestPattern {
 public:
  TestPattern(int width, int height);
  void draw(uint64_t frameNumber);
  Picture picture() const;
  int width() const { return w_; }
  int height() const { return h_; }

 private:
  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
  };
  void restore(const Rect& r);
  void fill(const Rect& r, uint8_t yv, uint8_t u, uint8_t v);
  Rect drawCounter(uint64_t n);

  int w_, h_;
  std::vector<uint8_t> bgY_, bgU_, bgV_;  // background, drawn once
  std::vector<uint8_t> y_, u_, v_;        // the current picture
  Rect dirty_[2];                         // what the last draw changed
};

struct SyntheticOptions {
  std::string layoutPath;     // JSON layout file; empty: in-process list only
  std::string encoderPreset;  // empty: the encoder's default real-time preset
};

class SyntheticBackend final : public CaptureBackend {
 public:
  // callbacks must stay valid until the back end is destroyed.
  explicit SyntheticBackend(const CaptureCallbacks& callbacks, SyntheticOptions options = {});
  ~SyntheticBackend() override;
  SyntheticBackend(const SyntheticBackend&) = delete;
  SyntheticBackend& operator=(const SyntheticBackend&) = delete;

  const char* name() const override { return "synthetic"; }

  Status pipelineStart(uint32_t displayId, int32_t fps, int32_t kbps, bool hevc) override;
  Status pipelineStartWindow(uint32_t windowId, int32_t fps, int32_t kbps, bool hevc) override;
  // Fails only when called from the capture thread itself (from onFrame),
  // which cannot wait for its own end.
  Status pipelineStop() override;
  void pipelineForceKey() override;
  void pipelineSetBitrate(int32_t kbps) override;
  void pipelineSetFrameRate(int32_t fps) override;
  bool pipelineIsHEVC() override;
  bool pipelineTapPicture(capture::PictureTap tap) override;

  Result<std::vector<Display>> enumDisplays() override;
  Result<std::vector<Window>> enumWindows() override;
  void displayBounds(uint32_t id, int* x, int* y, int* w, int* h) override;
  Status watchDisplays() override;

  // The in-process layout; a change is reported through onDisplaysReconfigured
  // while displays are watched.
  void setDisplays(std::vector<SyntheticDisplay> displays);
  void setWindows(std::vector<SyntheticWindow> windows);
  std::vector<SyntheticDisplay> displays();
  std::vector<SyntheticWindow> windows();  // unfiltered
  static std::vector<SyntheticDisplay> defaultDisplays();
  static std::vector<SyntheticWindow> defaultWindows();

  // The picture size a start would capture for a window at this layout
  // (window size in points times its display's scale, at least 32, even).
  static void windowCaptureSize(const SyntheticWindow& window,
                                const std::vector<SyntheticDisplay>& displays, int* w, int* h);

  // What was asked of the back end, for tests.
  int startRequests() const { return starts_.load(); }
  int stopRequests() const { return stops_.load(); }
  int forceKeyRequests() const { return forceKeys_.load(); }
  int bitrateRequests() const { return bitrates_.load(); }
  int lastRequestedKbps() const { return lastKbps_.load(); }
  int frameRate() const { return runner_.frameRate(); }  // the capture loop's pace now
  uint64_t framesDelivered() const { return runner_.delivered(); }
  bool running() const { return runner_.running(); }

  // Called on the capture thread after each picture with the time spent
  // drawing and encoding it (for the benchmark). Set before a start.
  using TimingHook = std::function<void(std::chrono::nanoseconds draw, std::chrono::nanoseconds encode)>;
  void setTimingHook(TimingHook hook);

 private:
  Status start(bool window, uint32_t id, int32_t fps, int32_t kbps, bool hevc);
  void captureLoop(std::stop_token stop, int width, int height, TimingHook hook);
  void log(std::string_view line) const;
  // Reads the layout file if it changed; true when the layout changed.
  bool refreshLayout();
  uint64_t layoutVersion();
  void watchLoop(std::stop_token stop, uint64_t seenVersion);

  const CaptureCallbacks& callbacks_;
  const SyntheticOptions options_;

  std::mutex opsMu_;       // serialises start and stop
  TimingHook timingHook_;  // guarded by opsMu_
  PipelineRunner runner_;  // the encoder and the capture thread; started and stopped under opsMu_

  std::mutex layoutMu_;  // guards the fields below
  std::condition_variable_any layoutCv_;
  std::vector<SyntheticDisplay> displays_;
  std::vector<SyntheticWindow> windows_;
  uint64_t layoutVersion_ = 0;  // bumped on every change of the lists
  std::string layoutFileContent_;  // the content last read, parsed or not
  bool layoutFileRead_ = false;

  std::mutex watchMu_;        // guards watchThread_
  std::jthread watchThread_;  // polls the layout and reports changes

  std::atomic<int> starts_{0}, stops_{0}, forceKeys_{0}, bitrates_{0}, lastKbps_{0};
};

}  // namespace vormel::capture
