// What every capture back end's pipeline shares: the encoder of a start, the
// capture thread that feeds it, and the pipeline calls that reach the
// encoder. A back end finds what to capture and at which size, then hands
// start() the loop that makes the pictures; the runner opens the encoder,
// starts the thread and logs the start. The loop hands each picture to
// encode(), which delivers the access units through onFrame.
//
// Threads: start and stop are serialised by the back end (its operation
// lock). The loop runs on the capture thread; encode and takeKeyRequest are
// for the thread (or threads) the loop runs, one encode at a time. running,
// requestKey, keyRequested, setBitrate, setFrameRate, hevc and delivered may be called from
// any thread at any time and never wait for the capture thread. The encoder
// stays alive until stop has joined the capture thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "capture/backend.h"
#include "capture/encoder/video_encoder.h"

namespace vormel::capture {

// What one start captures and how it is encoded.
struct CaptureParams {
  bool window = false;
  uint32_t id = 0;  // the display or window captured (for the log line)
  int width = 0, height = 0;
  int fps = 30;
  int kbps = 0;
  bool hevc = false;   // asked for; hevc() says what runs
  std::string preset;  // empty: the encoder's default real-time preset
};

class PipelineRunner {
 public:
  // Runs on the capture thread until stop is requested or its source ends.
  using Loop = std::move_only_function<void(std::stop_token)>;

  // callbacks must outlive the runner; threadName names the capture thread.
  PipelineRunner(const CaptureCallbacks& callbacks, std::string threadName);
  ~PipelineRunner();  // stops
  PipelineRunner(const PipelineRunner&) = delete;
  PipelineRunner& operator=(const PipelineRunner&) = delete;

  // Opens the encoder and starts the capture thread running loop; logs
  // "capture started WxH display=ID" or "window capture started WxH id=ID".
  // startError(kEncoderStartError) when the encoder cannot be opened (its
  // reason logged), and then nothing runs. Not while running.
  Status start(const CaptureParams& params, Loop loop);
  // Joins the capture thread and drops the encoder; also when nothing runs.
  // Fails, leaving everything as it is, when called from the capture thread.
  Status stop();

  bool running() const { return running_.load(); }
  bool hevc() const { return hevc_.load(); }
  void setBitrate(int kbps);
  // The capture loop's pace: at most fps pictures a second, between 1 and
  // the start's rate; the loop reads frameInterval() at every picture.
  void setFrameRate(int fps);
  int frameRate() const { return fps_.load(); }
  std::chrono::steady_clock::duration frameInterval() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / fps_.load();
  }
  // The next picture is made a keyframe; requests before it coalesce.
  void requestKey() { forceKey_.store(true); }
  bool keyRequested() const { return forceKey_.load(); }
  // Whether this picture must be a keyframe; clears the request.
  bool takeKeyRequest() { return forceKey_.exchange(false); }
  // The next picture encoded is handed to tap first (a tap still waiting is
  // replaced). A loop that skips still screens makes a picture while
  // pictureWanted() says so.
  void tapPicture(PictureTap tap);
  bool pictureWanted() const { return tapWanted_.load(); }
  // The tap waiting for a picture, taken out (none when none waits): for a
  // loop that hands the tap a picture other than the one it encodes (with
  // the pointer drawn in while the pictures leave it out).
  PictureTap takeTap();

  // Encodes one picture of the start's size and delivers what it produces;
  // a failed picture is logged ("encodeFrame=CODE") and skipped.
  void encode(const Picture& picture, uint64_t ptsUs, bool forceKey);
  // Access units delivered since the runner was made.
  uint64_t delivered() const { return delivered_.load(); }

 private:
  void log(std::string_view line) const;

  const CaptureCallbacks& callbacks_;
  const std::string threadName_;
  std::jthread thread_;  // under the back end's operation lock

  std::mutex encoderMu_;                   // guards encoder_ (the pointer, not its use)
  std::unique_ptr<VideoEncoder> encoder_;  // used by the capture thread while it runs
  VideoEncoder* active_ = nullptr;  // encoder_ while running; the capture thread's view

  std::atomic<int> startFps_{30};
  std::atomic<int> fps_{30};
  std::atomic<bool> running_{false};
  std::atomic<bool> forceKey_{false};
  std::atomic<bool> hevc_{false};
  std::atomic<uint64_t> delivered_{0};
  std::mutex tapMu_;
  PictureTap tap_;  // under tapMu_
  std::atomic<bool> tapWanted_{false};
};

}  // namespace vormel::capture
