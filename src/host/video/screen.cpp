#include "host/video/screen.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/task.h"
#include "host/context.h"
#include "host/host_info.h"
#include "host/video/video_stream.h"
#include "input/clipboard.h"

namespace vormel::host {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// What a screenshot's own capture runs at: pictures only when the screen
// changes, so a still screen costs next to nothing.
constexpr int kOwnCaptureFps = 30;
constexpr int kOwnCaptureKbps = 5000;

struct Source {
  capture::PipelineTarget target;
  CaptureGeometry geometry;
  int frameW = 0, frameH = 0;  // the pointer's frame pixels
  nlohmann::json describe;
};

// Where the session's choice is now; an error names what to do.
Result<Source> resolveSource(capture::Capture& cap, bool window, int64_t monitor, uint32_t windowId) {
  auto displays = cap.enumDisplays();
  if (!displays) return fail(Error::wrap("enumerate displays", displays.error()));
  Source src;
  if (!window) {
    if (displays->empty()) return fail("this desktop has no displays to show");
    if (monitor < 0 || monitor >= static_cast<int64_t>(displays->size())) {
      return fail(fmt::format("display {} is gone: {} displays remain; select one of them", monitor, displays->size()));
    }
    const capture::Display& d = (*displays)[static_cast<size_t>(monitor)];
    src.target = {d.id, false};
    src.geometry = CaptureGeometry{false, d, {}, 0};
    src.frameW = d.w & ~1;
    src.frameH = d.h & ~1;
    src.describe = {{"monitor", monitor}, {"name", d.name}};
    return src;
  }
  auto windows = cap.enumWindows();
  if (!windows) return fail(Error::wrap("list windows", windows.error()));
  auto it = std::find_if(windows->begin(), windows->end(), [&](const capture::Window& w) { return w.id == windowId; });
  if (it == windows->end()) return fail(fmt::format("window {} is gone; list the windows and select another", windowId));
  const double scale = pickDisplayScale(*it, *displays);
  const int whole = std::max(1, static_cast<int>(std::trunc(scale)));
  src.target = {it->id, true};
  src.geometry = CaptureGeometry{true, displays->empty() ? capture::Display{} : (*displays)[0], *it, scale};
  src.frameW = (whole * it->w) & ~1;
  src.frameH = (whole * it->h) & ~1;
  src.describe = {{"window", it->id}, {"title", it->title}};
  return src;
}

// The capture that shows src: the running one when it does, else one of
// the session's own (which closes a yielding one of another tools session).
Result<std::shared_ptr<capture::Pipeline>> acquire(capture::Capture& cap, ScreenState& st, const Source& src) {
  auto cur = cap.pipelines().snapshot();
  if (cur && !cur->closed() && cur->target() == src.target) return cur;
  if (cur && !cur->closed() && !cur->yields()) {
    return fail(
        "the live viewer is showing another display or window, and screenshots show what it shows: "
        "list the displays and windows and select the one it shows");
  }
  std::lock_guard lock(st.mu);
  // Another request of this session may have started one meanwhile.
  if (st.own && !st.own->closed() && st.own->target() == src.target && cap.pipelines().snapshot() == st.own) {
    return st.own;
  }
  if (st.own) st.own->close();
  st.own.reset();
  auto p = cap.pipelines().start(src.target.id, kOwnCaptureFps, kOwnCaptureKbps, false, src.target.window,
                                 /*yields=*/true);
  if (!p) return fail(Error::wrap("start the capture", p.error()));
  st.own = *p;
  return *p;
}

struct ScreenRequest {
  SessionPort& s;
  ScreenState& st;
  std::string type;
  std::string req;
  const nlohmann::json& msg;
};

void reply(const ScreenRequest& r, nlohmann::json body) {
  body["type"] = r.type;
  body["req"] = r.req;
  r.s.writeJSON(body);
}

void replyError(const ScreenRequest& r, const Error& e) {
  VLOG("[SCREEN] {} req={} failed: {}", r.type, r.req, e.message());
  reply(r, {{"error", e.message()}});
}

Result<Source> currentSource(const ScreenRequest& r) {
  bool window;
  int64_t monitor;
  uint32_t windowId;
  {
    std::lock_guard lock(r.st.mu);
    window = r.st.window;
    monitor = r.st.monitor;
    windowId = r.st.windowId;
  }
  return resolveSource(*r.s.host().desktop.capture, window, monitor, windowId);
}

// One raw picture, copied out of the encoding thread.
struct Shot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
};

void copyPicture(Shot& shot, const capture::Picture& pic, int w, int h) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(cw) * ch), v(u.size());
  if (pic.format == capture::PixelFormat::kNV12) {
    libyuv::NV12ToI420(pic.planes[0], pic.strides[0], pic.planes[1], pic.strides[1], y.data(), w, u.data(), cw,
                       v.data(), cw, w, h);
  } else {
    libyuv::I420Copy(pic.planes[0], pic.strides[0], pic.planes[1], pic.strides[1], pic.planes[2], pic.strides[2],
                     y.data(), w, u.data(), cw, v.data(), cw, w, h);
  }
  {
    std::lock_guard lock(shot.mu);
    shot.w = w;
    shot.h = h;
    shot.y = std::move(y);
    shot.u = std::move(u);
    shot.v = std::move(v);
    shot.done = true;
  }
  shot.cv.notify_all();
}

void takeScreenshot(const ScreenRequest& r, std::stop_token stop) {
  int64_t maxWidth = 0;
  FieldReader f(r.msg);
  f.get("maxWidth", maxWidth);
  if (!f.ok() || maxWidth < 0) return replyError(r, Error("maxWidth must be a whole number of pixels (0: full size)"));
  auto src = currentSource(r);
  if (!src) return replyError(r, src.error());
  auto pipe = acquire(*r.s.host().desktop.capture, r.st, *src);
  if (!pipe) return replyError(r, pipe.error());
  auto shot = std::make_shared<Shot>();
  if (!(*pipe)->tapPicture([shot](const capture::Picture& pic, int w, int h) { copyPicture(*shot, pic, w, h); })) {
    return replyError(r, Error("this desktop's capture hands out no pictures"));
  }
  {
    std::unique_lock lock(shot->mu);
    if (!shot->cv.wait_for(lock, stop, kScreenshotWait, [&] { return shot->done; })) {
      if (stop.stop_requested()) return;
      return replyError(r, Error(fmt::format(
                               "no picture came from the capture within {} s: is the window shown and on screen?",
                               std::chrono::duration_cast<std::chrono::seconds>(kScreenshotWait).count())));
    }
  }
  const ShotSize size = screenshotSize(shot->w, shot->h, maxWidth);
  const int cw = (shot->w + 1) / 2;
  auto png = pictureToPNG({shot->y.data(), shot->u.data(), shot->v.data(), shot->w, cw, cw, shot->w, shot->h},
                          size.w, size.h);
  if (!png) return replyError(r, png.error());
  r.st.geometry.store(std::make_shared<const CaptureGeometry>(src->geometry));
  reply(r, {{"png", crypto::base64Encode(*png)},
            {"w", size.w},
            {"h", size.h},
            {"frameW", src->frameW},
            {"frameH", src->frameH},
            {"source", src->describe}});
}

void waitForStill(const ScreenRequest& r, std::stop_token stop) {
  int64_t quietMs = 500, timeoutMs = 10000;
  FieldReader f(r.msg);
  f.get("quietMs", quietMs);
  f.get("timeoutMs", timeoutMs);
  if (!f.ok() || quietMs < 0 || timeoutMs < 0 || quietMs > kMaxScreenWaitMs || timeoutMs > kMaxScreenWaitMs) {
    return replyError(r, Error(fmt::format("quietMs and timeoutMs must be whole milliseconds up to {}", kMaxScreenWaitMs)));
  }
  auto src = currentSource(r);
  if (!src) return replyError(r, src.error());
  const auto start = SteadyClock::now();
  const auto until = start + milliseconds(timeoutMs);
  // The quiet time counts from the first look, so a screen still before the
  // call settles after quietMs, not at once.
  auto quietFrom = start;
  uint64_t seen = 0;
  std::shared_ptr<capture::Pipeline> pipe;
  for (;;) {
    if (!pipe || pipe->closed()) {
      auto p = acquire(*r.s.host().desktop.capture, r.st, *src);
      if (!p) return replyError(r, p.error());
      pipe = *p;
      seen = pipe->delivered();
      quietFrom = SteadyClock::now();
    }
    const auto now = SteadyClock::now();
    if (const uint64_t n = pipe->delivered(); n != seen) {
      seen = n;
      quietFrom = std::max(quietFrom, pipe->lastDelivery());
    }
    const auto waited = std::chrono::duration_cast<milliseconds>(now - start).count();
    if (now - quietFrom >= milliseconds(quietMs)) return reply(r, {{"settled", true}, {"waitedMs", waited}});
    if (now >= until) return reply(r, {{"settled", false}, {"waitedMs", waited}});
    if (!sleepFor(stop, milliseconds(20))) return;
  }
}

void listScreens(const ScreenRequest& r) {
  capture::Capture& cap = *r.s.host().desktop.capture;
  nlohmann::json body = {{"monitors", monitorsMessage(cap)["list"]}, {"windows", windowsMessage(cap)["list"]}};
  {
    std::lock_guard lock(r.st.mu);
    body["selected"] = r.st.window ? nlohmann::json{{"window", r.st.windowId}} : nlohmann::json{{"monitor", r.st.monitor}};
  }
  reply(r, std::move(body));
}

void selectScreen(const ScreenRequest& r) {
  const bool window = r.msg.contains("window");
  int64_t monitor = 0;
  uint32_t windowId = 0;
  FieldReader f(r.msg);
  f.get("monitor", monitor);
  f.get("window", windowId);
  if (!f.ok() || window == r.msg.contains("monitor")) {
    return replyError(r, Error("name either a monitor (its place in the list) or a window (its id)"));
  }
  auto src = resolveSource(*r.s.host().desktop.capture, window, monitor, windowId);
  if (!src) return replyError(r, src.error());
  {
    std::lock_guard lock(r.st.mu);
    r.st.window = window;
    r.st.monitor = monitor;
    r.st.windowId = windowId;
  }
  // The pointer maps through the new source from now on, before its first
  // screenshot.
  r.st.geometry.store(std::make_shared<const CaptureGeometry>(src->geometry));
  reply(r, {{"source", src->describe}, {"frameW", src->frameW}, {"frameH", src->frameH}});
}

using Run = void (*)(const ScreenRequest&, std::stop_token);

template <Run run>
void startScreenTask(SessionPort& s, Incoming m) {
  ScreenState& st = s.state<ScreenState>();
  FieldReader f(m.obj);
  std::string req;
  f.get("req", req);
  if (st.waiting.fetch_add(1) >= kMaxWaitingScreenRequests) {
    st.waiting.fetch_sub(1);
    return replyError({s, st, m.type, req, m.obj},
                      Error(fmt::format("too many screen requests waiting (at most {})", kMaxWaitingScreenRequests)));
  }
  SessionPort* sp = &s;  // the session joins its tasks before it goes away
  s.tasks().start([sp, &st, type = m.type, req, msg = std::move(m.obj)](std::stop_token stop) {
    try {
      run({*sp, st, type, req, msg}, stop);
    } catch (const std::exception& e) {
      VLOG("[SCREEN] {} failed: {}", type, e.what());
    }
    st.waiting.fetch_sub(1);
  });
}

template <void (*run)(const ScreenRequest&)>
void answerScreen(SessionPort& s, Incoming m) {
  FieldReader f(m.obj);
  std::string req;
  f.get("req", req);
  run({s, s.state<ScreenState>(), m.type, req, m.obj});
}

constexpr RouteEntry kScreenRoutes[] = {
    {"screenshot", RunMode::kTask, startScreenTask<takeScreenshot>},
    {"screen-wait", RunMode::kTask, startScreenTask<waitForStill>},
    {"screen-lists", RunMode::kInline, answerScreen<listScreens>},
    {"screen-select", RunMode::kInline, answerScreen<selectScreen>},
};

}  // namespace

std::span<const RouteEntry> screenRoutes() { return kScreenRoutes; }

void stopScreenFeature(SessionPort& s) {
  ScreenState& st = s.state<ScreenState>();
  std::lock_guard lock(st.mu);
  if (st.own) st.own->close();
  st.own.reset();
}

ShotSize screenshotSize(int w, int h, int64_t maxWidth) {
  if (maxWidth <= 0 || maxWidth >= w || w <= 0) return {w, h};
  const int outW = static_cast<int>(std::max<int64_t>(maxWidth, kMinScreenshotWidth));
  if (outW >= w) return {w, h};
  const int outH = std::max(1, static_cast<int>(std::lround(double(h) * outW / w)));
  return {outW, outH};
}

Result<std::vector<uint8_t>> pictureToPNG(const I420View& p, int outW, int outH) {
  if (p.width <= 0 || p.height <= 0 || outW <= 0 || outH <= 0) return fail("screenshot: empty picture");
  std::vector<uint8_t> sy, su, sv;
  const uint8_t *y = p.y, *u = p.u, *v = p.v;
  int strideY = p.strideY, strideU = p.strideU, strideV = p.strideV;
  if (outW != p.width || outH != p.height) {
    const int cw = (outW + 1) / 2, ch = (outH + 1) / 2;
    sy.resize(static_cast<size_t>(outW) * outH);
    su.resize(static_cast<size_t>(cw) * ch);
    sv.resize(su.size());
    if (libyuv::I420Scale(p.y, p.strideY, p.u, p.strideU, p.v, p.strideV, p.width, p.height, sy.data(), outW,
                          su.data(), cw, sv.data(), cw, outW, outH, libyuv::kFilterBox) != 0) {
      return fail("screenshot: the picture could not be scaled");
    }
    y = sy.data();
    u = su.data();
    v = sv.data();
    strideY = outW;
    strideU = strideV = cw;
  }
  input::Image img;
  img.width = outW;
  img.height = outH;
  img.rgba.resize(static_cast<size_t>(outW) * outH * 4);
  // libyuv's ABGR is R, G, B, A in memory.
  libyuv::I420ToABGR(y, strideY, u, strideU, v, strideV, img.rgba.data(), outW * 4, outW, outH);
  return input::encodePNG(img);
}

}  // namespace vormel::host
