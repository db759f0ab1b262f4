// Our headers first: Xlib defines Status, None and Bool as macros.
#include "platform/x11/x11_backend.h"
#include "platform/x11/display_wake_x11.h"
#include "platform/x11/x11_util.h"
#include "base/task.h"
#include "capture/latest_picture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/core.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#undef Status
#undef CursorShape  // X.h's query class; the name is capture::CursorShape here

namespace vormel::capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMinWindowSide = 50;
constexpr int kMinCaptureSide = 32;
// Largest window area grabbed for scaling; a bigger window is grabbed from
// its top-left corner up to this size.
constexpr int kMaxSourceSide = 8192;
constexpr auto kWatchPoll = std::chrono::milliseconds(100);
// How often the display watcher tries to reach a display that went away.
constexpr auto kReconnectInterval = std::chrono::seconds(1);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool intersects(const Rect& o) const {
    return w > 0 && h > 0 && o.w > 0 && o.h > 0 && x < o.x + o.w && o.x < x + w &&
           y < o.y + o.h && o.y < y + h;
  }
};

struct MonitorInfo {
  uint32_t id = 0;
  Rect r;
  std::string name;  // the XRandR monitor's name (its output's, "DP-1"); may be empty
};

// The XRandR monitors of the screen (x11::monitors) as rectangles.
std::vector<MonitorInfo> monitors(::Display* dpy) {
  std::vector<MonitorInfo> out;
  for (x11::Monitor& m : x11::monitors(dpy)) out.push_back({m.id, {m.x, m.y, m.w, m.h}, std::move(m.name)});
  return out;
}

// A window property as raw items; empty when absent.
template <class T>
std::vector<T> property(::Display* dpy, ::Window w, Atom prop, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<T> out;
  if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, type, &actualType, &format, &items,
                         &after, &data) == Success &&
      data != nullptr) {
    if (actualType != None && (type == AnyPropertyType || actualType == type)) {
      if (format == 32) {
        // Xlib hands 32-bit items as longs.
        auto* p = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < items; ++i) out.push_back(static_cast<T>(p[i]));
      } else if (format == 8) {
        for (unsigned long i = 0; i < items; ++i) out.push_back(static_cast<T>(data[i]));
      }
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string textProperty(::Display* dpy, ::Window w, Atom prop, Atom type) {
  auto bytes = property<unsigned char>(dpy, w, prop, type);
  std::string s(bytes.begin(), bytes.end());
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

struct WindowInfo {
  ::Window id = 0;
  std::string app, title;
  Rect r;
};

// Name and frame of a capturable window, or nullopt when it is not listed.
std::optional<WindowInfo> describeWindow(::Display* dpy, ::Window w, bool requireManaged) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return std::nullopt;
  if (a.map_state != IsViewable || a.c_class != InputOutput) return std::nullopt;
  if (!requireManaged && a.override_redirect) return std::nullopt;
  if (a.width < kMinWindowSide || a.height < kMinWindowSide) return std::nullopt;

  Atom netState = XInternAtom(dpy, "_NET_WM_STATE", False);
  Atom hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
  for (Atom s : property<Atom>(dpy, w, netState, XA_ATOM)) {
    if (s == hidden) return std::nullopt;
  }

  WindowInfo info;
  info.id = w;
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  info.title = textProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), utf8);
  if (info.title.empty()) info.title = textProperty(dpy, w, XA_WM_NAME, AnyPropertyType);
  if (info.title.empty()) return std::nullopt;

  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(dpy, w, &hint)) {
    if (hint.res_class != nullptr && hint.res_class[0] != '\0') {
      info.app = hint.res_class;
    } else if (hint.res_name != nullptr) {
      info.app = hint.res_name;
    }
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (info.app.empty()) {
    auto pid = property<unsigned long>(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL);
    if (!pid.empty()) {
      std::ifstream comm(fmt::format("/proc/{}/comm", pid[0]));
      std::getline(comm, info.app);
    }
  }
  if (info.app.empty()) return std::nullopt;

  int rx = 0, ry = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
  info.r = {rx, ry, a.width, a.height};
  return info;
}

// Listed windows, front-most first.
std::vector<WindowInfo> listWindows(::Display* dpy) {
  ::Window root = DefaultRootWindow(dpy);
  std::vector<::Window> candidates;
  bool managed = true;
  candidates = property<::Window>(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False),
                                  XA_WINDOW);
  if (candidates.empty()) {
    candidates = property<::Window>(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW);
  }
  if (candidates.empty()) {
    // No window manager: the top-level windows are the root's children.
    managed = false;
    ::Window rootRet = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, root, &rootRet, &parent, &children, &n) && children != nullptr) {
      candidates.assign(children, children + n);
      XFree(children);
    }
  }
  std::reverse(candidates.begin(), candidates.end());  // stacking order is bottom first
  std::vector<WindowInfo> out;
  for (::Window w : candidates) {
    if (auto info = describeWindow(dpy, w, managed)) out.push_back(std::move(*info));
  }
  return out;
}

int evenSide(int v, int minimum) { return std::max(minimum, v) & ~1; }

}  // namespace

void blendCursor(uint8_t* bgra, int stride, int width, int height, const uint32_t* cursor, int cw,
                 int ch, int x, int y) {
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(width, x + cw), y1 = std::min(height, y + ch);
  for (int py = y0; py < y1; ++py) {
    uint8_t* row = bgra + static_cast<ptrdiff_t>(py) * stride;
    const uint32_t* src = cursor + static_cast<ptrdiff_t>(py - y) * cw;
    for (int px = x0; px < x1; ++px) {
      const uint32_t c = src[px - x];
      const uint32_t a = c >> 24;
      if (a == 0) continue;
      uint8_t* d = row + static_cast<ptrdiff_t>(px) * 4;
      const uint32_t inv = 255 - a;
      // Premultiplied: out = src + dst * (1 - alpha).
      d[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (c & 0xFF) + (d[0] * inv + 127) / 255));
      d[1] = static_cast<uint8_t>(
          std::min<uint32_t>(255, ((c >> 8) & 0xFF) + (d[1] * inv + 127) / 255));
      d[2] = static_cast<uint8_t>(
          std::min<uint32_t>(255, ((c >> 16) & 0xFF) + (d[2] * inv + 127) / 255));
    }
  }
}

// The capture thread's X resources: its own connection, the shared-memory
// image, the damage object and the picture buffers.
struct X11Backend::Grabber {
  ::Display* dpy = nullptr;
  ::Window root = 0;
  ::Window drawable = 0;  // the root (display) or the window
  bool window = false;
  bool redirected = false;
  Rect area;  // display: the monitor in root coordinates; window: 0, 0, capture size
  Rect lastOnRoot;  // the area in root coordinates at the last picture
  Visual* visual = nullptr;
  int damageBase = 0;
  Damage damage = 0;
  XserverRegion parts = 0;
  XShmSegmentInfo shm{};
  bool shmAttached = false;
  XImage* image = nullptr;  // capture size, in shm
  // A window that no longer has the capture size is grabbed whole into
  // `source` (its own shm segment, remade when the size changes) and scaled
  // into `image`.
  XImage* source = nullptr;
  XShmSegmentInfo sourceShm{};
  bool sourceAttached = false;
  int lastW = 0, lastH = 0;  // the window's size at the last picture
  // The cursor as last drawn: root position of its top-left corner, size, serial.
  Rect cursorRect;
  unsigned long cursorSerial = 0;
  bool cursorDrawn = false;
  // Whether the pictures carry the cursor (as the last picture was made),
  // and, while they do not, what onCursor was told last and the shape of
  // the serial shapeSerial.
  bool cursorInPicture = true;
  CursorState reported;
  unsigned long shapeSerial = 0;
  std::shared_ptr<const CursorShape> shape;

  ~Grabber() {
    if (dpy == nullptr) return;
    dropSource();
    // A server that went away took its side of everything with it.
    const bool alive = !x11::connectionLost(dpy);
    if (alive && damage) XDamageDestroy(dpy, damage);
    if (alive && parts) XFixesDestroyRegion(dpy, parts);
    if (alive && redirected) XCompositeUnredirectWindow(dpy, drawable, CompositeRedirectAutomatic);
    if (alive && shmAttached) XShmDetach(dpy, &shm);
    if (image != nullptr) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
    }
    if (alive) XSync(dpy, False);
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    x11::closeDisplay(dpy);
  }

  void dropSource() {
    if (sourceAttached && !x11::connectionLost(dpy)) {
      XShmDetach(dpy, &sourceShm);
      XSync(dpy, False);
    }
    sourceAttached = false;
    if (source != nullptr) {
      source->data = nullptr;
      XDestroyImage(source);
      source = nullptr;
    }
    if (sourceShm.shmaddr != nullptr && sourceShm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(sourceShm.shmaddr);
    sourceShm = {};
  }

  // A shared-memory image of sw x sh for the window's whole picture.
  bool ensureSource(int sw, int sh) {
    if (source != nullptr && source->width == sw && source->height == sh) return true;
    dropSource();
    source = XShmCreateImage(dpy, visual, static_cast<unsigned>(image->depth), ZPixmap, nullptr, &sourceShm,
                             static_cast<unsigned>(sw), static_cast<unsigned>(sh));
    if (source == nullptr || source->bits_per_pixel != 32) {
      dropSource();
      return false;
    }
    sourceShm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(source->bytes_per_line) * sh, IPC_CREAT | 0600);
    if (sourceShm.shmid < 0) {
      dropSource();
      return false;
    }
    sourceShm.shmaddr = source->data = static_cast<char*>(shmat(sourceShm.shmid, nullptr, 0));
    shmctl(sourceShm.shmid, IPC_RMID, nullptr);
    if (sourceShm.shmaddr == reinterpret_cast<char*>(-1)) {
      source->data = nullptr;
      dropSource();
      return false;
    }
    sourceShm.readOnly = False;
    x11::ErrorTrap trap(dpy);
    sourceAttached = XShmAttach(dpy, &sourceShm) != 0;
    if (trap.sync() != 0) sourceAttached = false;
    if (!sourceAttached) dropSource();
    return sourceAttached;
  }
};

Result<std::unique_ptr<X11Backend>> X11Backend::create(const CaptureCallbacks& callbacks,
                                                       X11Options options) {
  ::Display* dpy = x11::openDisplay(options.display);
  if (dpy == nullptr) {
    return fail(fmt::format("cannot open X display {}",
                            options.display.empty() ? "(DISPLAY unset)" : options.display));
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  const char* missing = nullptr;
  if (!XShmQueryExtension(dpy)) {
    missing = "MIT-SHM";
  } else if (!XFixesQueryExtension(dpy, &ev, &err)) {
    missing = "XFIXES";
  } else if (!XDamageQueryExtension(dpy, &ev, &err)) {
    missing = "DAMAGE";
  } else if (!XRRQueryExtension(dpy, &ev, &err)) {
    missing = "RANDR";
  }
  if (missing != nullptr) {
    x11::closeDisplay(dpy);
    return fail(fmt::format("X display lacks the {} extension", missing));
  }
  XFixesQueryVersion(dpy, &major, &minor);
  const std::string name = DisplayString(dpy);
  x11::restoreDisplayWake(name, options.stateDir);
  auto backend = std::unique_ptr<X11Backend>(new X11Backend(callbacks, std::move(options), dpy));
  backend->displayName_ = name;
  int cmajor = 0, cminor = 0;
  if (XCompositeQueryExtension(dpy, &ev, &err) && XCompositeQueryVersion(dpy, &cmajor, &cminor)) {
    backend->composite_ = cmajor > 0 || cminor >= 2;
  }
  return backend;
}

X11Backend::X11Backend(const CaptureCallbacks& callbacks, X11Options options, ::Display* dpy)
    : callbacks_(callbacks), options_(std::move(options)), dpy_(dpy), runner_(callbacks_, "X11 capture") {}

X11Backend::~X11Backend() {
  (void)pipelineStop();
  std::jthread watcher;
  {
    std::lock_guard lock(watchMu_);
    watcher = std::move(watchThread_);
  }
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  std::lock_guard lock(enumMu_);
  x11::closeDisplay(dpy_);
}

::Display* X11Backend::enumConnection() {
  if (dpy_ != nullptr && x11::connectionLost(dpy_)) {
    x11::closeDisplay(dpy_);
    dpy_ = nullptr;
  }
  // A server that went away may be back: connecting to an absent local
  // server fails at once, so trying on every call costs little.
  if (dpy_ == nullptr) dpy_ = x11::openDisplay(options_.display);
  return dpy_;
}

Result<std::function<void()>> X11Backend::keepDisplayAwake() const {
  return x11::keepDisplayAwake(displayName_, options_.stateDir);
}

void X11Backend::log(std::string_view line) const {
  if (callbacks_.onLog) callbacks_.onLog(line);
}

Status X11Backend::pipelineStart(uint32_t displayId, int32_t fps, int32_t kbps, bool hevc) {
  return start(false, displayId, fps, kbps, hevc);
}

Status X11Backend::pipelineStartWindow(uint32_t windowId, int32_t fps, int32_t kbps, bool hevc) {
  return start(true, windowId, fps, kbps, hevc);
}

Status X11Backend::start(bool window, uint32_t id, int32_t fps, int32_t kbps, bool hevc) {
  std::lock_guard ops(opsMu_);
  if (runner_.running()) return fail(startError(kAlreadyRunningError));
  if (fps <= 0) fps = 30;

  auto g = std::make_unique<Grabber>();
  g->dpy = x11::openDisplay(options_.display);
  if (g->dpy == nullptr) {
    log("getShareableContent: cannot open the X display");
    return fail(startError(kNoContentError));
  }
  ::Display* dpy = g->dpy;
  g->root = DefaultRootWindow(dpy);
  uint32_t chosen = id;
  int width = 0, height = 0;
  if (!window) {
    auto mons = monitors(dpy);
    auto it = std::find_if(mons.begin(), mons.end(), [&](const MonitorInfo& m) { return m.id == id; });
    const MonitorInfo& m = it != mons.end() ? *it : mons.front();
    chosen = m.id;
    width = std::max(16, m.r.w) & ~1;
    height = std::max(16, m.r.h) & ~1;
    g->drawable = g->root;
    g->area = {m.r.x, m.r.y, width, height};
    g->lastOnRoot = g->area;
  } else {
    auto wins = listWindows(dpy);
    if (wins.empty()) {
      log("getShareableContent: no windows available");
      return fail(startError(kNoContentError));
    }
    auto it = std::find_if(wins.begin(), wins.end(),
                           [&](const WindowInfo& w) { return w.id == static_cast<::Window>(id); });
    if (it == wins.end()) return fail(startError(kTargetNotFoundError));
    width = evenSide(it->r.w, kMinCaptureSide);
    height = evenSide(it->r.h, kMinCaptureSide);
    g->drawable = it->id;
    g->window = true;
    g->area = {0, 0, width, height};
    if (composite_) {
      x11::ErrorTrap trap(dpy);
      XCompositeRedirectWindow(dpy, g->drawable, CompositeRedirectAutomatic);
      g->redirected = trap.sync() == 0;
    }
  }

  // Shared memory image of the capture size.
  Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
  int depth = DefaultDepth(dpy, DefaultScreen(dpy));
  if (g->window) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, g->drawable, &a)) {
      visual = a.visual;
      depth = a.depth;
    }
  }
  g->visual = visual;
  g->image = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &g->shm,
                             static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (g->image == nullptr || g->image->bits_per_pixel != 32) {
    log(fmt::format("addStreamOutput: unsupported X visual (depth {})", depth));
    return fail(startError(kOutputError));
  }
  g->shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(g->image->bytes_per_line) * height,
                        IPC_CREAT | 0600);
  if (g->shm.shmid < 0) {
    log("addStreamOutput: shmget failed");
    return fail(startError(kOutputError));
  }
  g->shm.shmaddr = g->image->data = static_cast<char*>(shmat(g->shm.shmid, nullptr, 0));
  shmctl(g->shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
  if (g->shm.shmaddr == reinterpret_cast<char*>(-1)) {
    g->image->data = nullptr;
    log("addStreamOutput: shmat failed");
    return fail(startError(kOutputError));
  }
  g->shm.readOnly = False;
  {
    x11::ErrorTrap trap(dpy);
    g->shmAttached = XShmAttach(dpy, &g->shm) != 0;
    if (trap.sync() != 0) g->shmAttached = false;  // the server never attached it
  }
  if (!g->shmAttached) {
    log("addStreamOutput: XShmAttach failed");
    return fail(startError(kOutputError));
  }

  int damageErr = 0;
  XDamageQueryExtension(dpy, &g->damageBase, &damageErr);
  bool damageFailed;
  {
    x11::ErrorTrap trap(dpy);
    g->damage = XDamageCreate(dpy, g->drawable, XDamageReportNonEmpty);
    g->parts = XFixesCreateRegion(dpy, nullptr, 0);
    damageFailed = trap.sync() != 0;
  }
  if (x11::connectionLost(dpy)) {
    log("getShareableContent: the X display went away");
    return fail(startError(kNoContentError));
  }
  if (damageFailed) {
    log("startCapture: the window went away");
    return fail(startError(window ? kTargetNotFoundError : kStreamStartError));
  }

  cursorInPicture_.store(true);
  CaptureParams params{window, chosen, width, height, fps, kbps, hevc, options_.encoderPreset};
  return runner_.start(params, [this, width, height, grabber = std::move(g)](std::stop_token stop) mutable {
    captureLoop(stop, std::move(grabber), width, height);
  });
}

namespace {

Picture i420Picture(const capture::I420Buffer& b, int w) {
  Picture pic;
  pic.format = PixelFormat::kI420;
  pic.planes[0] = b.y.data();
  pic.planes[1] = b.u.data();
  pic.planes[2] = b.v.data();
  pic.strides[0] = w;
  pic.strides[1] = pic.strides[2] = w / 2;
  return pic;
}

}  // namespace

// Paced by the runner's frame interval: the start's rate, or less when the
// viewer falls behind (pipelineSetFrameRate).
void X11Backend::captureLoop(std::stop_token stop, std::unique_ptr<Grabber> g, int w, int h) {
  ::Display* dpy = g->dpy;
  auto next = Clock::now();
  bool first = true;
  bool loggedGrabFailure = false;
  // Grabbing and converting run here at the frame rate; encoding runs on a
  // thread of its own that takes the newest converted picture, so a slow
  // encode drops a picture instead of delaying the next grab. The encoder
  // thread is the only caller of onFrame.
  capture::LatestPicture pictures(w, h);
  capture::I420Buffer tapped;  // a screenshot's picture with the cursor, made when first needed
  std::jthread encoding(guarded("X11 encoder", [&](std::stop_token encStop) {
    while (capture::I420Buffer* b = pictures.take(encStop)) {
      runner_.encode(i420Picture(*b, w), b->ptsUs, b->forceKey);
      pictures.done();
    }
  }));

  // Tells onCursor where the cursor is now over the area (root rectangle
  // onRoot, grabbed at winW x winH and framed at w x h) when that differs
  // from what it was told last; a new serial's shape is made once.
  auto reportCursor = [this, &g, w, h](const XFixesCursorImage* cur, bool inside, const Rect& onRoot,
                                       int winW, int winH) {
    CursorState now;
    if (cur != nullptr && inside) {
      if (!g->shape || cur->cursor_serial != g->shapeSerial) {
        std::vector<uint32_t> px(static_cast<size_t>(cur->width) * cur->height);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint32_t>(cur->pixels[i]);
        auto shape = cursorShapeFromARGB(px.data(), cur->width, cur->height, cur->xhot, cur->yhot);
        // The same pixels under a new serial keep the shape object, so the
        // state below compares equal.
        if (!g->shape || !shape || shape->id != g->shape->id) g->shape = std::move(shape);
        g->shapeSerial = cur->cursor_serial;
      }
      if (g->shape) {
        now.visible = true;
        now.x = static_cast<int>(static_cast<int64_t>(cur->x - onRoot.x) * w / std::max(1, winW));
        now.y = static_cast<int>(static_cast<int64_t>(cur->y - onRoot.y) * h / std::max(1, winH));
        now.shape = g->shape;
      }
    }
    if (now == g->reported) return;
    g->reported = now;
    if (callbacks_.onCursor) callbacks_.onCursor(now);
  };

  while (true) {
    if (!sleepUntil(stop, next)) return;
    if (x11::connectionLost(dpy)) {
      // Nothing more will come from this server; the portable side closes
      // the pipeline and may start a new one once a display is back.
      log("stream stopped: the X display connection was lost");
      if (callbacks_.onStreamStopped) callbacks_.onStreamStopped("the X display went away");
      return;
    }
    ++ticks_;
    const auto interval = runner_.frameInterval();
    next += interval;
    if (next + interval < Clock::now()) next = Clock::now();

    // Where the capture area is in root coordinates now, and, for a window,
    // its size: a window that is not at the capture size is scaled to it.
    Rect onRoot = g->area;
    Rect damageArea = g->area;
    int winW = w, winH = h;
    if (g->window) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, g->drawable, &a) || a.map_state != IsViewable) {
        while (XPending(dpy)) {
          XEvent ev;
          XNextEvent(dpy, &ev);
        }
        continue;  // gone or hidden: nothing to show
      }
      int rx = 0, ry = 0;
      ::Window child = 0;
      XTranslateCoordinates(dpy, g->drawable, g->root, 0, 0, &rx, &ry, &child);
      winW = std::min(a.width, kMaxSourceSide);
      winH = std::min(a.height, kMaxSourceSide);
      onRoot = {rx, ry, winW, winH};
      damageArea = {0, 0, winW, winH};
    }
    const bool scaled = winW != w || winH != h;
    const bool resized = winW != g->lastW || winH != g->lastH;

    // Damage since the last picture, limited to the area.
    bool damaged = false;
    bool sawDamage = false;
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == g->damageBase + XDamageNotify) sawDamage = true;
    }
    if (sawDamage) {
      XDamageSubtract(dpy, g->damage, None, g->parts);
      int n = 0;
      XRectangle* rects = XFixesFetchRegion(dpy, g->parts, &n);
      for (int i = 0; i < n && !damaged; ++i) {
        damaged = Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height}.intersects(damageArea);
      }
      if (rects != nullptr) XFree(rects);
    }

    // Where the cursor goes: into the picture, or to onCursor. A changed
    // choice makes a picture (with the cursor, or without the old one).
    const bool inPicture = cursorInPicture_.load();
    const bool modeChanged = inPicture != g->cursorInPicture;
    if (modeChanged && inPicture && callbacks_.onCursor) callbacks_.onCursor(CursorState{});
    g->cursorInPicture = inPicture;
    if (modeChanged) g->reported = CursorState{};

    // The cursor: a move or a new shape inside the area is a change too.
    XFixesCursorImage* cur = XFixesGetCursorImage(dpy);
    Rect cursorRect;
    unsigned long serial = 0;
    if (cur != nullptr) {
      cursorRect = {cur->x - cur->xhot, cur->y - cur->yhot, cur->width, cur->height};
      serial = cur->cursor_serial;
    }
    const bool cursorInside = cursorRect.intersects(onRoot);
    if (!inPicture) reportCursor(cur, cursorInside, onRoot, winW, winH);
    const bool cursorChanged =
        inPicture && (cursorInside || g->cursorDrawn) &&
        (!g->cursorDrawn || !cursorInside || serial != g->cursorSerial || cursorRect.x != g->cursorRect.x ||
         cursorRect.y != g->cursorRect.y || onRoot.x != g->lastOnRoot.x || onRoot.y != g->lastOnRoot.y);
    // A keyframe or a picture someone asked for is made from a still screen too.
    const bool key = runner_.keyRequested() || runner_.pictureWanted();
    if (!first && !damaged && !cursorChanged && !key && !resized && !modeChanged) {
      if (cur != nullptr) XFree(cur);
      continue;
    }

    if (x11::connectionLost(dpy)) {  // found out during this tick
      if (cur != nullptr) XFree(cur);
      continue;
    }
    const auto t0 = Clock::now();
    // The picture is composed where it is grabbed: in the capture-size image,
    // or in the window-size source that is then scaled into it.
    XImage* grabbed = g->image;
    if (scaled) {
      grabbed = g->ensureSource(winW, winH) ? g->source : nullptr;
    } else {
      g->dropSource();  // back at the capture size: the segment is not needed
    }
    const bool ok = grabbed != nullptr &&
                    XShmGetImage(dpy, g->drawable, grabbed, g->window ? 0 : g->area.x,
                                 g->window ? 0 : g->area.y, AllPlanes);
    if (!ok) {
      if (!loggedGrabFailure) log("encodeFrame=grab failed (the capture area left the screen)");
      loggedGrabFailure = true;
      if (cur != nullptr) XFree(cur);
      continue;
    }
    loggedGrabFailure = false;
    g->cursorDrawn = inPicture && cursorInside;
    g->cursorRect = cursorRect;
    g->cursorSerial = serial;
    g->lastOnRoot = onRoot;
    g->lastW = winW;
    g->lastH = winH;
    // XFixes hands the pixels as longs; packed. Drawn before scaling, so the
    // pointer scales with the window.
    auto drawCursor = [&] {
      std::vector<uint32_t> px(static_cast<size_t>(cur->width) * cur->height);
      for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint32_t>(cur->pixels[i]);
      blendCursor(reinterpret_cast<uint8_t*>(grabbed->data), grabbed->bytes_per_line, winW, winH, px.data(),
                  cur->width, cur->height, cursorRect.x - onRoot.x, cursorRect.y - onRoot.y);
    };
    if (cur != nullptr && cursorInside && inPicture) drawCursor();
    auto* bgra = reinterpret_cast<uint8_t*>(g->image->data);
    const int stride = g->image->bytes_per_line;
    auto compose = [&] {
      if (scaled) {
        // Stretched to fill, like a window capture that scales to fit: frame
        // coordinates stay proportional to window coordinates.
        libyuv::ARGBScale(reinterpret_cast<const uint8_t*>(grabbed->data), grabbed->bytes_per_line, winW,
                          winH, bgra, stride, w, h, libyuv::kFilterBilinear);
      }
    };
    compose();

    capture::I420Buffer& out = pictures.writable();
    libyuv::ARGBToI420(bgra, stride, out.y.data(), w, out.u.data(), w / 2, out.v.data(), w / 2, w,
                       h);
    // A screenshot shows the cursor where the screen does, also while the
    // pictures leave it out: the tap gets a picture of its own with it.
    if (!inPicture && runner_.pictureWanted()) {
      if (PictureTap tap = runner_.takeTap()) {
        if (cur != nullptr && cursorInside) {
          drawCursor();
          compose();
          if (tapped.y.empty()) tapped.resize(w, h);
          libyuv::ARGBToI420(bgra, stride, tapped.y.data(), w, tapped.u.data(), w / 2, tapped.v.data(), w / 2,
                             w, h);
          tap(i420Picture(tapped, w), w, h);
        } else {
          tap(i420Picture(out, w), w, h);
        }
      }
    }
    if (cur != nullptr) XFree(cur);
    out.forceKey = runner_.takeKeyRequest();
    out.ptsUs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count());
    pictures.publish();
    first = false;
  }
}

Status X11Backend::pipelineStop() {
  std::lock_guard ops(opsMu_);
  return runner_.stop();  // the grabber goes with the thread
}

void X11Backend::pipelineForceKey() { runner_.requestKey(); }

void X11Backend::pipelineSetBitrate(int32_t kbps) { runner_.setBitrate(kbps); }

void X11Backend::pipelineSetFrameRate(int32_t fps) { runner_.setFrameRate(fps); }

bool X11Backend::pipelineIsHEVC() { return runner_.hevc(); }

bool X11Backend::pipelineSetCursorInPicture(bool inPicture) {
  cursorInPicture_.store(inPicture);
  return true;
}

bool X11Backend::pipelineTapPicture(capture::PictureTap tap) {
  runner_.tapPicture(std::move(tap));
  return true;
}

Result<std::vector<capture::Display>> X11Backend::enumDisplays() {
  std::lock_guard lock(enumMu_);
  ::Display* dpy = enumConnection();
  if (dpy == nullptr) return fail(displayEnumerationError(-1));
  const auto found = monitors(dpy);
  // What it found is not the server's.
  if (x11::connectionLost(dpy)) return fail(displayEnumerationError(-1));
  std::vector<capture::Display> out;
  for (const MonitorInfo& m : found) {
    capture::Display& d = out.emplace_back();
    d.id = m.id;
    // What a user recognises: the output's name and the monitor's size.
    d.name = m.name.empty() ? fmt::format("Display {} ({}×{})", m.id, m.r.w, m.r.h)
                            : fmt::format("{} ({}×{})", m.name, m.r.w, m.r.h);
    d.x = m.r.x;
    d.y = m.r.y;
    d.w = d.pw = m.r.w;
    d.h = d.ph = m.r.h;
  }
  return out;
}

Result<std::vector<capture::Window>> X11Backend::enumWindows() {
  std::lock_guard lock(enumMu_);
  ::Display* dpy = enumConnection();
  if (dpy == nullptr) return std::vector<capture::Window>{};
  const auto found = listWindows(dpy);
  if (x11::connectionLost(dpy)) return std::vector<capture::Window>{};
  std::vector<capture::Window> out;
  for (const WindowInfo& w : found) {
    out.push_back(capture::Window{static_cast<uint32_t>(w.id), w.app, w.title, w.r.w, w.r.h, w.r.x, w.r.y});
  }
  return out;
}

void X11Backend::displayBounds(uint32_t id, int* x, int* y, int* w, int* h) {
  Rect b;  // an unknown display has empty bounds
  {
    std::lock_guard lock(enumMu_);
    ::Display* dpy = enumConnection();
    for (const MonitorInfo& m : dpy != nullptr ? monitors(dpy) : std::vector<MonitorInfo>{}) {
      if (m.id == id) {
        b = m.r;
        break;
      }
    }
  }
  if (x) *x = b.x;
  if (y) *y = b.y;
  if (w) *w = b.w;
  if (h) *h = b.h;
}

namespace {

// A connection that reports XRandR changes of the screen; null when the
// display cannot be reached. Monitors set or deleted by a client (xrandr
// --setmonitor) are announced only as a ConfigureNotify of the root.
::Display* openWatch(const std::string& display, int* rrEvent) {
  ::Display* dpy = x11::openDisplay(display);
  if (dpy == nullptr) return nullptr;
  int rrError = 0;
  XRRQueryExtension(dpy, rrEvent, &rrError);
  XSelectInput(dpy, DefaultRootWindow(dpy), StructureNotifyMask);
  XRRSelectInput(dpy, DefaultRootWindow(dpy),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSync(dpy, False);
  return dpy;
}

}  // namespace

Status X11Backend::watchDisplays() {
  std::lock_guard lock(watchMu_);
  if (watchThread_.joinable()) return {};
  // Connected before returning, so no change after this call is missed;
  // when the display cannot be reached now, the watcher connects once it is.
  int rrEvent = 0;
  ::Display* dpy = openWatch(options_.display, &rrEvent);
  watchThread_ = std::jthread(guarded(
      "display watch", [this, dpy, rrEvent](std::stop_token stop) { watchLoop(stop, dpy, rrEvent); }));
  return {};
}


void X11Backend::watchLoop(std::stop_token stop, ::Display* dpy, int rrEvent) {
  auto changed = [&] {
    if (callbacks_.onDisplaysReconfigured) callbacks_.onDisplaysReconfigured();
  };
  while (!stop.stop_requested()) {
    if (dpy != nullptr && x11::connectionLost(dpy)) {
      // The display went away: that is a change too; then wait for one.
      x11::closeDisplay(dpy);
      dpy = nullptr;
      changed();
    }
    if (dpy == nullptr) {
      if (!sleepFor(stop, kReconnectInterval)) break;
      dpy = openWatch(options_.display, &rrEvent);
      if (dpy != nullptr) {
        log("display watch: the X display is back");
        changed();
      }
      continue;
    }
    if (XPending(dpy) == 0) {
      pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(kWatchPoll.count()));
      // A closed socket is readable; the next XPending finds the loss.
      if (pfd.revents & (POLLHUP | POLLERR)) XPending(dpy);
      continue;
    }
    bool rr = false;
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == rrEvent + RRScreenChangeNotify || ev.type == rrEvent + RRNotify) {
        XRRUpdateConfiguration(&ev);
        rr = true;
      } else if (ev.type == ConfigureNotify && ev.xconfigure.window == DefaultRootWindow(dpy)) {
        rr = true;
      }
    }
    if (rr) changed();
  }
  x11::closeDisplay(dpy);
}

}  // namespace vormel::capture
