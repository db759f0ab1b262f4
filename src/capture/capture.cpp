#include "capture/capture.h"

#include <algorithm>
#include <atomic>

#include "base/log.h"

namespace vormel::capture {

Error startError(const ErrorTag& kind) {
  const int code = &kind == &kAlreadyRunningError   ? -1
                   : &kind == &kNoContentError      ? -2
                   : &kind == &kTargetNotFoundError ? -3
                   : &kind == &kEncoderStartError   ? -4
                   : &kind == &kOutputError         ? -5
                   : &kind == &kStreamStartError    ? -6
                                                    : -1;
  return Error(kind.name, &kind, code);
}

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
    if (frames_.size() >= capacity_) {
      frames_.pop_front();
      ++dropped_;
    }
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

std::optional<Frame> FrameQueue::pop(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, until, [&] { return closed_ || !frames_.empty(); });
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

uint64_t FrameQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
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

bool Pipeline::tapPicture(PictureTap tap) {
  std::lock_guard ops(owner->ops_);
  if (owner->snapshot().get() != this || closed()) return false;
  return owner->driver_->tapPicture(std::move(tap));
}

bool Pipeline::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Pipeline::setFrameRate(int fps) {
  std::lock_guard ops(owner->ops_);
  if (owner->snapshot().get() == this) owner->driver_->setFrameRate(fps);
}

void Pipeline::close() {
  std::lock_guard ops(owner->ops_);
  owner->closeLocked(this);
}

std::shared_ptr<FrameQueue> Pipeline::watch(size_t capacity) {
  auto q = std::make_shared<FrameQueue>(capacity);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      q->close();
      return q;
    }
    watchers_.push_back(q);
  }
  applyCursorMode();
  return q;
}

void Pipeline::deliver(Frame f) {
  bool watcherLeft = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    delivered_.fetch_add(1);
    lastDelivery_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (!watchers_.empty()) {
      watcherLeft = std::erase_if(watchers_, [&](const std::weak_ptr<FrameQueue>& w) {
                      auto q = w.lock();
                      if (!q) return true;
                      q->pushDropOldest(f);
                      return false;
                    }) > 0;
    }
    frames.pushDropOldest(std::move(f));
  }
  // The last watcher gone: the pointer may leave the pictures again.
  if (watcherLeft) applyCursorMode();
}

void Pipeline::setConsumerDrawsCursor(bool draws) {
  {
    std::lock_guard lock(mu_);
    consumerDrawsCursor_ = draws;
  }
  applyCursorMode();
}

void Pipeline::applyCursorMode() {
  std::lock_guard mode(cursorModeMu_);
  bool inPicture = true;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const bool watched = std::any_of(watchers_.begin(), watchers_.end(),
                                     [](const std::weak_ptr<FrameQueue>& w) { return !w.expired(); });
    inPicture = !consumerDrawsCursor_ || watched;
  }
  if (inPicture == cursorInPicture_) return;
  if (owner->snapshot().get() != this) return;
  cursorInPicture_ = inPicture;
  owner->driver_->setCursorInPicture(inPicture);
}

void Pipeline::cursor(const CursorState& state) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    cursor_ = state;
    ++cursorVersion_;
  }
  cursorCv_.notify_all();
}

std::optional<CursorState> Pipeline::nextCursor(uint64_t* version, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cursorCv_.wait(lock, stop, [&] { return closed_ || cursorVersion_ != *version; });
  if (closed_ || stop.stop_requested()) return std::nullopt;
  *version = cursorVersion_;
  return cursor_;
}

void Pipeline::fail(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    failure_ = std::move(reason);
    closed_ = true;
    frames.close();
    closeWatchersLocked();
  }
  cursorCv_.notify_all();
}

void Pipeline::closeWatchersLocked() {
  for (auto& w : watchers_) {
    if (auto q = w.lock()) q->close();
  }
  watchers_.clear();
}

std::string Pipeline::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

Result<std::shared_ptr<Pipeline>> PipelineManager::start(uint32_t id, int fps, int kbps, bool hevc, bool window,
                                                         bool yields) {
  std::lock_guard ops(ops_);
  if (auto giving = snapshot(); giving && giving->yields_) closeLocked(giving.get());
  std::shared_ptr<Pipeline> p;
  {
    std::lock_guard lock(mu_);
    if (current_) return fail("pipeline already running");
    p = std::make_shared<Pipeline>(this);
    p->target_ = {id, window};
    p->yields_ = yields;
    p->lastDelivery_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    // Current before the driver starts: frames delivered while it is still
    // starting must reach this pipeline.
    current_ = p;
  }
  if (auto st = driver_->start(id, fps, kbps, hevc, window); !st) {
    closeLocked(p.get());
    return fail(Error::withCause(
        fmt::format("pipeline start failed (window={} rc={})", window ? "true" : "false", st.error().code()),
        st.error()));
  }
  p->hevc_ = driver_->hevc();
  return p;
}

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
      p->closeWatchersLocked();
    }
  }
  p->cursorCv_.notify_all();
  if (wasCurrent) driver_->stop();
}

std::shared_ptr<Pipeline> PipelineManager::snapshot() {
  std::lock_guard lock(mu_);
  return current_;
}

// --- Capture ----------------------------------------------------------------

namespace {

// The manager's driver over one back end. A failed native stop ends the
// process: a fresh worker reclaims what the failed stop left behind.
class NativePipeline final : public PipelineDriver {
 public:
  explicit NativePipeline(CaptureBackend& backend) : backend_(backend) {}
  void forceKey() override { backend_.pipelineForceKey(); }
  bool hevc() override { return backend_.pipelineIsHEVC(); }
  void setBitrate(int kbps) override { backend_.pipelineSetBitrate(kbps); }
  void setFrameRate(int fps) override { backend_.pipelineSetFrameRate(fps); }
  Status start(uint32_t id, int fps, int kbps, bool hevc, bool window) override {
    return window ? backend_.pipelineStartWindow(id, fps, kbps, hevc) : backend_.pipelineStart(id, fps, kbps, hevc);
  }
  bool tapPicture(PictureTap tap) override { return backend_.pipelineTapPicture(std::move(tap)); }
  bool setCursorInPicture(bool inPicture) override { return backend_.pipelineSetCursorInPicture(inPicture); }
  void stop() override {
    if (!backend_.pipelineStop()) {
      VFATAL("capture shutdown failed; exiting to reclaim native resources (service supervisor restarts the worker)");
    }
  }

 private:
  CaptureBackend& backend_;
};

}  // namespace

Capture::Capture() {
  callbacks_.onFrame = [this](const uint8_t* data, int32_t length, bool isKey, uint64_t ptsUs, int32_t w,
                              int32_t h) { onFrame(data, length, isKey, ptsUs, w, h); };
  callbacks_.onLog = [](std::string_view message) { VLOG("[sck] {}", message); };
  callbacks_.onDisplaysReconfigured = [this] { onDisplaysReconfigured(); };
  callbacks_.onStreamStopped = [this](std::string_view reason) { onStreamStopped(reason); };
  callbacks_.onCursor = [this](const CursorState& cursor) { onCursor(cursor); };
}

Capture::~Capture() { backend_.reset(); }

Result<std::unique_ptr<Capture>> Capture::create(const BackendMaker& make) {
  std::unique_ptr<Capture> c(new Capture);
  auto backend = make(c->callbacks_);
  if (!backend) return fail(backend.error());
  // No callback comes before the first start or watch, both of which go
  // through the Capture once it is returned.
  c->backend_ = std::move(*backend);
  c->pipelines_ = std::make_unique<PipelineManager>(std::make_unique<NativePipeline>(*c->backend_));
  return c;
}

void Capture::onFrame(const uint8_t* data, int32_t length, bool isKey, uint64_t ptsUs, int32_t w, int32_t h) {
  if (length <= 0) return;
  auto p = pipelines_->snapshot();
  if (!p) return;
  Frame f;
  f.data.assign(data, data + length);
  f.isKey = isKey;
  f.ptsUs = ptsUs;
  f.w = w;
  f.h = h;
  p->deliver(std::move(f));
}

void Capture::onDisplaysReconfigured() {
  auto cb = displaysChanged_.load();
  if (cb && *cb) (*cb)();
}

void Capture::onCursor(const CursorState& cursor) {
  if (auto p = pipelines_->snapshot()) p->cursor(cursor);
}

void Capture::onStreamStopped(std::string_view reason) {
  if (auto p = pipelines_->snapshot()) p->fail(std::string(reason));
}

namespace {

// s cut to at most max bytes, never inside a UTF-8 sequence.
std::string cutText(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

Display listedDisplay(Display d) {
  d.name = cutText(std::move(d.name), 127);
  d.scale = d.pw > 0 ? double(d.w) / double(d.pw) : 1.0;
  return d;
}

Window listedWindow(Window w) {
  w.app = cutText(std::move(w.app), 63);
  w.title = cutText(std::move(w.title), 191);
  return w;
}

Result<std::vector<Display>> Capture::enumDisplays() {
  auto found = backend_->enumDisplays();
  if (!found) return fail(found.error());
  std::vector<Display> out;
  for (Display& d : *found) {
    if (out.size() == kMaxDisplays) break;
    out.push_back(listedDisplay(std::move(d)));
  }
  return out;
}

Result<std::vector<Window>> Capture::enumWindows() {
  auto found = backend_->enumWindows();
  if (!found) {
    return fail(Error::withCause(fmt::format("enum windows failed ({})", found.error().code()), found.error()));
  }
  std::vector<Window> out;
  for (Window& w : *found) {
    if (out.size() == kMaxWindows) break;
    out.push_back(listedWindow(std::move(w)));
  }
  return out;
}

void Capture::displayBounds(uint32_t id, int* x, int* y, int* w, int* h) { backend_->displayBounds(id, x, y, w, h); }

Status Capture::watchDisplays(std::function<void()> callback) {
  displaysChanged_.store(std::make_shared<std::function<void()>>(std::move(callback)));
  if (auto st = backend_->watchDisplays(); !st) {
    return fail(Error::withCause(
        fmt::format("display reconfiguration callback not registered (CGError {})", st.error().code()), st.error()));
  }
  return {};
}

}  // namespace vormel::capture
