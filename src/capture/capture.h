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
#include <chrono>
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
  // The back end's pipelineTapPicture.
  virtual bool tapPicture(PictureTap tap) {
    (void)tap;
    return false;
  }
  // The back end's pipelineSetCursorInPicture; an atomic choice of the back
  // end's, so it may be called with no regard for the capture thread.
  virtual bool setCursorInPicture(bool inPicture) {
    (void)inPicture;
    return false;
  }
};

// A bounded queue of frames that drops the oldest when full.
class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}
  // Never blocks. False when closed.
  bool pushDropOldest(Frame f);
  // Waits for a frame; nullopt when closed (and drained) or stop requested.
  std::optional<Frame> pop(std::stop_token stop);
  // The same, also nullopt once `until` passes.
  std::optional<Frame> pop(std::stop_token stop, std::chrono::steady_clock::time_point until);
  // Marks the queue closed and discards what it holds.
  void close();
  bool closed() const;
  size_t size() const;
  // Frames dropped to make room, since the queue was made.
  uint64_t dropped() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Frame> frames_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

class PipelineManager;

// What a pipeline captures.
struct PipelineTarget {
  uint32_t id = 0;
  bool window = false;
  bool operator==(const PipelineTarget&) const = default;
};

class Pipeline {
 public:
  explicit Pipeline(PipelineManager* owner) : owner(owner), frames(4) {}
  void requestKeyframe();
  void setBitrate(int kbps);
  // Hands the next raw picture to tap (on the encoding thread) while this
  // pipeline is the current one; false when it is not, or when its back end
  // hands out no raw pictures.
  bool tapPicture(PictureTap tap);
  PipelineTarget target() const { return target_; }
  // Whether a start asked for by anyone else closes this pipeline instead of
  // failing ("pipeline already running").
  bool yields() const { return yields_; }
  // Frames delivered so far, and the steady-clock time of the last one
  // (the start when none came yet).
  uint64_t delivered() const { return delivered_.load(); }
  std::chrono::steady_clock::time_point lastDelivery() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastDelivery_.load()));
  }
  bool closed() const;
  // A queue that receives a copy of every frame delivered from now on, for
  // a viewer that watches beside the one that consumes `frames`: it drops
  // its oldest when full (see dropped()), so a slow watcher never holds the
  // pipeline up, and it closes with the pipeline (at once when the pipeline
  // is already closed). The pipeline keeps it only while the caller does.
  std::shared_ptr<FrameQueue> watch(size_t capacity);
  // At most fps pictures a second (up to the start's rate); ignored once the
  // pipeline is no longer current.
  void setFrameRate(int fps);
  // Whether the consumer of `frames` draws the pointer itself. The pictures
  // leave the pointer out (and the back end reports it, see cursor()) only
  // while it does and no watcher watches: watchers get the same pictures
  // and draw no pointer. Starts false.
  void setConsumerDrawsCursor(bool draws);
  // Waits for a pointer state newer than the one *version names (0: none
  // seen yet) and returns it with *version moved on; the states between are
  // skipped. nullopt once the pipeline closes or stop is requested.
  std::optional<CursorState> nextCursor(uint64_t* version, std::stop_token stop);
  // The back end's report (onCursor), kept as the newest state.
  void cursor(const CursorState& state);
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
  void closeWatchersLocked();  // mu_ held
  // Tells the driver where the pointer goes when that changed; no lock held.
  void applyCursorMode();
  bool hevc_ = false;  // set once after a successful start
  PipelineTarget target_;  // set before the start
  bool yields_ = false;    // set before the start
  std::atomic<uint64_t> delivered_{0};
  std::atomic<std::chrono::steady_clock::rep> lastDelivery_{0};
  std::vector<std::weak_ptr<FrameQueue>> watchers_;  // under mu_
  mutable std::mutex mu_;  // guards closed_, failure_ and the closing of frames
  bool closed_ = false;
  std::string failure_;
  bool consumerDrawsCursor_ = false;  // under mu_
  CursorState cursor_;                // under mu_
  uint64_t cursorVersion_ = 0;        // under mu_
  std::condition_variable_any cursorCv_;
  // Serialises applyCursorMode; taken before mu_ and the manager's mu_.
  std::mutex cursorModeMu_;
  bool cursorInPicture_ = true;  // under cursorModeMu_: what the driver was told last
};

class PipelineManager {
 public:
  explicit PipelineManager(std::unique_ptr<PipelineDriver> driver) : driver_(std::move(driver)) {}
  // Starts a pipeline, first closing a current one that yields; a current
  // one that does not makes the start fail. A pipeline started with yields
  // gives way to the next start.
  Result<std::shared_ptr<Pipeline>> start(uint32_t id, int fps, int kbps, bool hevc, bool window,
                                          bool yields = false);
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
  void onCursor(const CursorState& cursor);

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
