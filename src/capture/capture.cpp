/*
 * Runs at most one capture pipeline and passes its encoded frames to a consumer through a bounded
 * queue. PipelineManager owns the current Pipeline and calls the driver; the process-wide half
 * holds the back end, routes its callbacks to the current pipeline and converts its enumeration
 * records. ops_ serialises start, close, keyframe and bitrate requests and is taken before the
 * short state mutexes. The frame path takes just those short ones, so frames can arrive while a
 * start is still holding ops_. installBackend must come first, since most of the functions below
 * dereference what it stores.
 */
#include "capture/capture.h"

#include <atomic>
#include <cstring>

#include "base/log.h"

namespace vormel::capture {

// The numeric code is kept in the error beside the text, so callers can classify it without
// parsing. A code without its own text, such as -7, reads "display enumeration failed (code=-7)".
Error displayEnumerationError(int code) {
  std::string text = code == -3801 ? "screen recording permission denied (ScreenCaptureKit code=-3801)"
                     : code == -2  ? "display enumeration timed out"
                                   : fmt::format("display enumeration failed (code={})", code);
  return Error(std::move(text), &kDisplayEnumerationError, code);
}

bool temporaryEnumerationCode(int code) {
  // -2 is the enumeration time-out. The permission refusal, -3801, is not in the set.
  return code == -2 || code == -3811 || code == -3814 || code == -3815;
}

// --- FrameQueue -------------------------------------------------------------

bool FrameQueue::pushDropOldest(Frame f) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // With capacity 3 and frames 1, 2, 3 waiting, pushing 4 leaves 2, 3, 4. The result is still
    // true: false means closed, not that a frame was dropped.
    if (frames_.size() >= capacity_) frames_.pop_front();
    frames_.push_back(std::move(f));
  }
  cv_.notify_one();
  return true;
}

std::optional<Frame> FrameQueue::pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Wakes for a frame, for close or for a stop request. After a stop request a frame already
  // waiting is still returned; nullopt follows once the queue is empty.
  cv_.wait(lock, stop, [&] { return closed_ || !frames_.empty(); });
  if (frames_.empty() || closed_) return std::nullopt;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Waiting frames are discarded, so a consumer sees the end at once instead of draining the
    // rest.
    frames_.clear();
  }
  cv_.notify_all();
}

bool FrameQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t FrameQueue::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

// --- Pipeline / manager -----------------------------------------------------

void Pipeline::requestKeyframe() {
  // Holding ops_ keeps this pipeline from being closed or replaced between the test and the driver
  // call. For a pipeline that is no longer current, the request does nothing.
  std::lock_guard ops(owner->ops_);
  if (owner->snapshot().get() == this) owner->driver_->forceKey();
}

void Pipeline::setBitrate(int kbps) {
  std::lock_guard ops(owner->ops_);
  if (owner->snapshot().get() == this) owner->driver_->setBitrate(kbps);
}

void Pipeline::close() {
  std::lock_guard ops(owner->ops_);
  owner->closeLocked(this);
}

void Pipeline::deliver(Frame f) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  frames.pushDropOldest(std::move(f));
}

// Called from a back-end thread, so it takes neither ops_ nor the driver: stopping from here could
// wait for the very thread it runs on. The pipeline stays current, and close must still be called
// before another start can succeed. The first reason is kept, and none is recorded after a normal
// close.
void Pipeline::fail(std::string reason) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Set before the queue closes, so a consumer woken by the closing finds the reason in failure().
  failure_ = std::move(reason);
  closed_ = true;
  frames.close();
}

std::string Pipeline::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

Result<std::shared_ptr<Pipeline>> PipelineManager::start(uint32_t id, int fps, int kbps, bool hevc,
                                                         bool window) {
  std::lock_guard ops(ops_);
  std::shared_ptr<Pipeline> p;
  {
    std::lock_guard lock(mu_);
    if (current_) return fail("pipeline already running");
    p = std::make_shared<Pipeline>(this);
    // Current before the driver starts: frames delivered while it is still
    // starting must reach this pipeline.
    current_ = p;
  }
  int rc = driver_->start(id, fps, kbps, hevc, window);
  if (rc != 0) {
    // Frees the slot for the next start and ends the queue. It also stops the driver, which the
    // back-end contract allows when nothing is running.
    closeLocked(p.get());
    return fail(fmt::format("pipeline start failed (window={} rc={})", window ? "true" : "false", rc));
  }
  p->hevc_ = driver_->hevc();
  return p;
}

// The caller holds ops_ and its own reference to p, as current_ may give one up here. Repeating
// the call is harmless: the second time p is not current, so the driver is not stopped again.
void PipelineManager::closeLocked(Pipeline* p) {
  bool wasCurrent = false;
  {
    std::lock_guard lock(mu_);
    if (current_.get() == p) {
      current_.reset();
      wasCurrent = true;
    }
  }
  {
    std::lock_guard lock(p->mu_);
    if (!p->closed_) {
      p->closed_ = true;
      p->frames.close();
    }
  }
  // Called with neither state mutex held. Frames may still arrive until stop returns, and their
  // callbacks need both mutexes; holding one here could deadlock a stop that waits for those
  // threads.
  if (wasCurrent) driver_->stop();
}

std::shared_ptr<Pipeline> PipelineManager::snapshot() {
  std::lock_guard lock(mu_);
  return current_;
}

// --- process-wide -----------------------------------------------------------

namespace {

struct ProcessCapture {
  std::mutex mu;  // guards installation
  std::unique_ptr<CaptureBackend> backend;
  std::unique_ptr<PipelineManager> manager;
};

ProcessCapture& process() {
  static ProcessCapture* p = new ProcessCapture;  // lives for the process
  return *p;
}

// Atomic, so a notification on a back-end thread works on its own reference while watchDisplays
// installs another callback.
std::atomic<std::shared_ptr<std::function<void()>>> gDisplaysChanged;

class NativePipeline final : public PipelineDriver {
 public:
  void forceKey() override { backend()->pipelineForceKey(); }
  bool hevc() override { return backend()->pipelineIsHEVC(); }
  void setBitrate(int kbps) override { backend()->pipelineSetBitrate(kbps); }
  int start(uint32_t id, int fps, int kbps, bool hevc, bool window) override {
    return window ? backend()->pipelineStartWindow(id, fps, kbps, hevc)
                  : backend()->pipelineStart(id, fps, kbps, hevc);
  }
  void stop() override {
    // A non-zero result means native resources were not released, so the process ends instead of
    // starting another capture on top of them.
    if (backend()->pipelineStop() != 0) {
      VFATAL("capture shutdown failed; exiting to reclaim native resources (service supervisor restarts the worker)");
    }
  }
};

}  // namespace

void installBackend(std::unique_ptr<CaptureBackend> b) {
  auto& p = process();
  std::lock_guard lock(p.mu);
  // The manager can be made before the back end is stored because NativePipeline looks up
  // backend() on each call and keeps no pointer.
  p.manager = std::make_unique<PipelineManager>(makeNativePipeline());
  p.backend = std::move(b);
}

// Neither accessor takes the installation mutex, so installation has to be finished before other
// threads call them.
CaptureBackend* backend() { return process().backend.get(); }
PipelineManager& pipelines() { return *process().manager; }

std::unique_ptr<PipelineDriver> makeNativePipeline() { return std::make_unique<NativePipeline>(); }

void onPipelineFrame(const uint8_t* data, int32_t length, bool isKey, uint64_t ptsUs, int32_t w,
                     int32_t h) {
  if (length <= 0) return;
  auto* m = process().manager.get();
  if (m == nullptr) return;
  auto p = m->snapshot();
  if (!p) return;
  Frame f;
  // Copied because the back end's buffer is valid just for the duration of the callback, while the
  // frame may wait in the queue.
  f.data.assign(data, data + length);
  f.isKey = isKey;
  f.ptsUs = ptsUs;
  f.w = w;
  f.h = h;
  p->deliver(std::move(f));
}

void onPipelineLog(std::string_view message) { VLOG("[sck] {}", message); }

void onDisplaysReconfigured() {
  auto cb = gDisplaysChanged.load();
  if (cb && *cb) (*cb)();
}

void onPipelineStopped(std::string_view reason) {
  if (auto p = pipelines().snapshot()) p->fail(std::string(reason));
}

CaptureCallbacks processCallbacks() {
  CaptureCallbacks c;
  c.onFrame = onPipelineFrame;
  c.onLog = onPipelineLog;
  c.onDisplaysReconfigured = onDisplaysReconfigured;
  c.onStreamStopped = onPipelineStopped;
  return c;
}

static std::string fixedString(const char* s, size_t cap) {
  // Bounded by the field size, so a name that fills all 128 bytes without a terminator is not read
  // past its end.
  return std::string(s, strnlen(s, cap));
}

Display displayFromRecord(const DisplayRecord& r) {
  Display d;
  d.id = r.id;
  d.name = fixedString(r.name, sizeof r.name);
  d.w = r.w;
  d.h = r.h;
  d.x = r.x;
  d.y = r.y;
  d.pw = r.pw;
  d.ph = r.ph;
  // Size over pixel size: w 1440 with pw 2880 gives 0.5. An unreported pixel width of 0 falls back
  // to 1.0 and avoids the division.
  d.scale = r.pw > 0 ? double(r.w) / double(r.pw) : 1.0;
  return d;
}

Window windowFromRecord(const WindowRecord& r) {
  Window w;
  w.id = r.id;
  w.app = fixedString(r.app, sizeof r.app);
  w.title = fixedString(r.title, sizeof r.title);
  w.w = r.w;
  w.h = r.h;
  w.x = r.x;
  w.y = r.y;
  return w;
}

Result<std::vector<Display>> enumDisplays() {
  DisplayRecord recs[16];
  std::memset(recs, 0, sizeof recs);
  int n = backend()->enumDisplays(recs, 16);
  if (n < 0) return fail(displayEnumerationError(n));
  std::vector<Display> out;
  // The second bound keeps the loop inside the array if the returned count exceeds the capacity.
  for (int i = 0; i < n && i < 16; ++i) out.push_back(displayFromRecord(recs[i]));
  return out;
}

Result<std::vector<Window>> enumWindows() {
  // At most 64 windows are returned. The back end may report a failure as 0, so an empty list does
  // not prove that there are no windows.
  std::vector<WindowRecord> recs(64);
  std::memset(recs.data(), 0, recs.size() * sizeof(WindowRecord));
  int n = backend()->enumWindows(recs.data(), 64);
  if (n < 0) return fail(fmt::format("enum windows failed ({})", n));
  std::vector<Window> out;
  for (int i = 0; i < n && i < 64; ++i) out.push_back(windowFromRecord(recs[i]));
  return out;
}

void displayBounds(uint32_t id, int* x, int* y, int* w, int* h) {
  backend()->displayBounds(id, x, y, w, h);
}

Status watchDisplays(std::function<void()> callback) {
  // Stored before registering, so a notification that arrives immediately finds the callback. A
  // later call replaces it, and a failed registration leaves it stored.
  gDisplaysChanged.store(std::make_shared<std::function<void()>>(std::move(callback)));
  int rc = backend()->watchDisplays();
  if (rc != 0) return fail(fmt::format("display reconfiguration callback not registered (CGError {})", rc));
  return {};
}

}  // namespace vormel::capture
