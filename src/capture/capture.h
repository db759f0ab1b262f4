// The portable side of screen capture: displays and windows, one
// capture-and-encode pipeline at a time, the hand-over of encoded frames
// from the back end's threads into a bounded queue, and the Capture object
// that ties one back end to its pipelines.
//
// Locks: PipelineManager::ops_ serialises every call into the driver; it is
// taken before PipelineManager::mu_ and before a Pipeline's mu_. mu_ and a
// pipeline's mu_ are never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "capture/backend.h"
#include "base/error.h"

namespace vormel::capture {

struct Frame {
  std::vector<uint8_t> data;  // Annex B access unit
  bool isKey = false;
  uint64_t ptsUs = 0;
  int w = 0, h = 0;
};

// The operations between manager and native code.
class PipelineDriver {
 public:
  virtual ~PipelineDriver() = default;
  virtual void forceKey() = 0;
  virtual bool hevc() = 0;
  virtual void setBitrate(int kbps) = 0;
  virtual void setFrameRate(int fps) { (void)fps; }
  // Fails with the back end's error (its code goes into the manager's message).
  virtual Status start(uint32_t id, int fps, int kbps, bool hevc, bool window) = 0;
  virtual void stop() = 0;
};

// A bounded queue of frames that drops the oldest when full.
class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}
  // Never blocks. False when closed.
  bool pushDropOldest(Frame f);
  // Waits for a frame; nullopt when closed (and drained) or stop requested.
  std::optional<Frame> pop(std::stop_token stop);
  // Marks the queue closed and discards what it holds.
  void close();
  bool closed() const;
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Frame> frames_;
  bool closed_ = false;
};

class PipelineManager;

class Pipeline {
 public:
  explicit Pipeline(PipelineManager* owner) : owner(owner), frames(4) {}
  void requestKeyframe();
  void setBitrate(int kbps);
  // At most fps pictures a second (up to the start's rate); ignored once the
  // pipeline is no longer current.
  void setFrameRate(int fps);
  // Safe more than once and for a pipeline that is no longer current.
  void close();
  bool hevc() const { return hevc_; }

  // Delivers one frame unless the pipeline is closed (drop-oldest when full).
  void deliver(Frame f);
  // The back end stopped by itself: closes frames (the consumer sees the
  // end) but stays current until Close stops the driver. The reason is kept.
  void fail(std::string reason);
  // Why the pipeline stopped by itself; empty when it did not.
  std::string failure() const;

  PipelineManager* const owner;
  FrameQueue frames;  // closed when the pipeline closes

 private:
  friend class PipelineManager;
  bool hevc_ = false;  // set once after a successful start
  mutable std::mutex mu_;  // guards closed_, failure_ and the closing of frames
  bool closed_ = false;
  std::string failure_;
};

class PipelineManager {
 public:
  explicit PipelineManager(std::unique_ptr<PipelineDriver> driver) : driver_(std::move(driver)) {}
  Result<std::shared_ptr<Pipeline>> start(uint32_t id, int fps, int kbps, bool hevc, bool window);
  std::shared_ptr<Pipeline> snapshot();
  PipelineDriver& driver() { return *driver_; }

 private:
  friend class Pipeline;
  void closeLocked(Pipeline* p);  // ops_ held
  std::mutex ops_;
  std::mutex mu_;
  std::shared_ptr<Pipeline> current_;  // under mu_
  std::unique_ptr<PipelineDriver> driver_;
};

// --- one desktop's capture ---------------------------------------------------

// The capture of one desktop: its back end, the pipeline manager over it,
// and the routing of the back end's callbacks: frames and self-stops to the
// manager's current pipeline, display changes to the watchDisplays
// callback, log lines to the process log ("[sck] ...").
//
// Made by create, which makes the back end with the callbacks bound to the
// new Capture; they stay valid as long as the Capture. A component that
// captures is handed the Capture, which must outlive every pipeline it
// started. Every method may be called from any thread. The back end is
// destroyed first, so that callbacks still coming from its threads while it
// stops find the manager in place.
class Capture {
 public:
  // Makes the back end, which delivers through the callbacks it is given.
  using BackendMaker = std::function<Result<std::unique_ptr<CaptureBackend>>(const CaptureCallbacks&)>;
  // Fails with the maker's error.
  static Result<std::unique_ptr<Capture>> create(const BackendMaker& make);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  CaptureBackend& backend() { return *backend_; }
  PipelineManager& pipelines() { return *pipelines_; }

  // The back end's displays and windows as they are listed (at most
  // kMaxDisplays and kMaxWindows, names cut: listedDisplay, listedWindow).
  Result<std::vector<Display>> enumDisplays();
  Result<std::vector<Window>> enumWindows();
  void displayBounds(uint32_t id, int* x, int* y, int* w, int* h);
  // Registers the back end's reconfiguration watch; callback runs on a
  // back-end thread at every change from then on (it replaces the previous
  // one).
  Status watchDisplays(std::function<void()> callback);

 private:
  Capture();
  void onFrame(const uint8_t* data, int32_t length, bool isKey, uint64_t ptsUs, int32_t w, int32_t h);
  void onStreamStopped(std::string_view reason);
  void onDisplaysReconfigured();

  CaptureCallbacks callbacks_;  // bound to this; handed to the back end
  std::atomic<std::shared_ptr<std::function<void()>>> displaysChanged_;
  std::unique_ptr<PipelineManager> pipelines_;  // set before any callback can come
  std::unique_ptr<CaptureBackend> backend_;     // last: destroyed first
};

// At most this many displays and windows are listed.
inline constexpr size_t kMaxDisplays = 16;
inline constexpr size_t kMaxWindows = 64;
// A back end's display or window as it is listed (exposed for tests): the
// scale from pixels and points (1 without points), and names cut, never
// inside a UTF-8 sequence, to the lengths viewers have always been sent
// (display name 127 bytes, application 63, title 191).
Display listedDisplay(Display d);
Window listedWindow(Window w);

}  // namespace vormel::capture
