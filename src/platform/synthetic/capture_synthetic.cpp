#include "platform/synthetic/capture_synthetic.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/task.h"

namespace vormel::capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLayoutPoll = std::chrono::milliseconds(500);
constexpr size_t kMaxLayoutFileBytes = 1 << 20;
constexpr size_t kMaxLayoutEntries = 256;
constexpr int kMinCaptureSide = 32;

int evenAtLeast32(double v) {
  // Clamped before the cast, because converting a double outside int's range is undefined.
  // Clearing the lowest bit then makes the side even, as half-size chroma needs: 801.6 becomes
  // 801, then 800, and 10 becomes 32.
  double clamped = std::clamp(v, 0.0, 1e6);
  int n = std::max(kMinCaptureSide, static_cast<int>(clamped));
  return n & ~1;
}

// Rectangles are half-open, so touching edges do not overlap: a window at x 1920 misses a display
// spanning 0 to 1920. The 64-bit parameters keep the sums of 32-bit positions and sizes from
// overflowing.
bool intersects(int64_t ax, int64_t ay, int64_t aw, int64_t ah, int64_t bx, int64_t by,
                int64_t bw, int64_t bh) {
  if (aw <= 0 || ah <= 0 || bw <= 0 || bh <= 0) return false;
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// Applies to enumeration only. A start by window ID checks just onScreen, so an untitled or
// 40-pixel-wide window can be captured though it is not listed.
bool listed(const SyntheticWindow& w) {
  return w.onScreen && !w.title.empty() && !w.app.empty() && w.w >= 50 && w.h >= 50;
}

// --- layout file ------------------------------------------------------------

struct Layout {
  std::vector<SyntheticDisplay> displays;
  std::vector<SyntheticWindow> windows;
  // Tells a missing list from an empty one: without the key the defaults apply, while an empty
  // array really means no displays.
  bool hasDisplays = false;
  bool hasWindows = false;
};

// The fallback covers a missing key only; a key that is present with null or a string throws.
// Values pass through double and lose their fraction, so 1920.7 is read as 1920.
template <class T>
T number(const nlohmann::json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_number()) throw std::runtime_error(fmt::format("\"{}\" is not a number", key));
  double v = it->get<double>();
  // Checked before the cast, since an out-of-range conversion is undefined; -1 for an unsigned ID
  // is refused here instead of wrapping.
  if (!(v >= static_cast<double>(std::numeric_limits<T>::min()) &&
        v <= static_cast<double>(std::numeric_limits<T>::max()))) {
    throw std::runtime_error(fmt::format("\"{}\" is out of range", key));
  }
  return static_cast<T>(v);
}

std::string text(const nlohmann::json& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_string()) throw std::runtime_error(fmt::format("\"{}\" is not a string", key));
  return it->get<std::string>();
}

// The result points into root, so root must outlive it. Null means the key is absent. Checking
// here that each entry is an object lets the callers use find on entries directly.
const nlohmann::json* list(const nlohmann::json& root, const char* key) {
  auto it = root.find(key);
  if (it == root.end()) return nullptr;
  if (!it->is_array()) throw std::runtime_error(fmt::format("\"{}\" is not a list", key));
  if (it->size() > kMaxLayoutEntries) throw std::runtime_error(fmt::format("too many {}", key));
  for (const auto& e : *it) {
    if (!e.is_object()) throw std::runtime_error(fmt::format("an entry of \"{}\" is not an object", key));
  }
  return &*it;
}

// All or nothing: one bad entry throws out of the helpers and the whole content is rejected, so a
// half-read layout never reaches the caller.
Result<Layout> parseLayout(const std::string& content) {
  try {
    nlohmann::json root = nlohmann::json::parse(content);
    if (!root.is_object()) return fail("not a JSON object");
    Layout out;
    if (const auto* ds = list(root, "displays")) {
      out.hasDisplays = true;
      for (size_t i = 0; i < ds->size(); ++i) {
        const auto& e = (*ds)[i];
        SyntheticDisplay d;
        // Entries without an ID are numbered from 1 by position. Duplicates are not rejected;
        // lookups by ID take the first match.
        d.id = number<uint32_t>(e, "id", static_cast<uint32_t>(i + 1));
        d.x = number<int32_t>(e, "x", 0);
        d.y = number<int32_t>(e, "y", 0);
        d.w = number<int32_t>(e, "w", 1920);
        d.h = number<int32_t>(e, "h", 1080);
        // Defaults to the w just read, which gives the display a scale of 1.
        d.pw = number<int32_t>(e, "pw", d.w);
        d.ph = number<int32_t>(e, "ph", d.h);
        out.displays.push_back(d);
      }
    }
    if (const auto* ws = list(root, "windows")) {
      out.hasWindows = true;
      for (size_t i = 0; i < ws->size(); ++i) {
        const auto& e = (*ws)[i];
        SyntheticWindow w;
        w.id = number<uint32_t>(e, "id", static_cast<uint32_t>(101 + i));
        w.app = text(e, "app", "App");
        // Uses the ID read above, so an entry holding only "id": 7 is titled "Window 7".
        w.title = text(e, "title", fmt::format("Window {}", w.id));
        w.x = number<int32_t>(e, "x", 0);
        w.y = number<int32_t>(e, "y", 0);
        w.w = number<int32_t>(e, "w", 800);
        w.h = number<int32_t>(e, "h", 600);
        auto on = e.find("onScreen");
        if (on != e.end()) {
          if (!on->is_boolean()) throw std::runtime_error("\"onScreen\" is not a boolean");
          w.onScreen = on->get<bool>();
        }
        out.windows.push_back(w);
      }
    }
    return out;
  } catch (const std::exception& e) {  // nlohmann's parse and type errors, ours above
    return fail(e.what());
  }
}

// --- drawing --------------------------------------------------------------------

// Segments a..g of a seven-segment digit, bit 0 = a.
constexpr uint8_t kSegments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

}  // namespace

// --- TestPattern ----------------------------------------------------------------

TestPattern::TestPattern(int width, int height) : w_(width), h_(height) {
  // I420 keeps one U and one V sample for each 2x2 block of luma, hence chroma planes of half the
  // width and height.
  const int cw = w_ / 2, ch = h_ / 2;
  bgY_.resize(static_cast<size_t>(w_) * h_);
  bgU_.resize(static_cast<size_t>(cw) * ch);
  bgV_.resize(bgU_.size());
  // A desktop-like page: a vertical luma gradient with a grid every 64
  // pixels and lines of glyph-like dots (detail for the encoder, like text),
  // chroma drifting from left to right.
  for (int y = 0; y < h_; ++y) {
    uint8_t* row = &bgY_[static_cast<size_t>(y) * w_];
    // For a height of 1080 the base runs from 48 at the top through 96 at row 540 to 143 at the
    // last row.
    const uint8_t base = static_cast<uint8_t>(48 + (y * 96) / std::max(1, h_));
    const int line = y / 24, inLine = y % 24;
    for (int x = 0; x < w_; ++x) {
      uint8_t v = base;
      // Text lines are 24 rows high with ink in rows 6 to 17. Every twelfth 8-pixel cell stays
      // blank, giving words 88 pixels long with 8-pixel gaps.
      if (inLine >= 6 && inLine < 18 && (x / 8) % 12 != 11) {
        // Glyph cell 8x12; a hash of cell and pixel decides the ink.
        uint32_t hsh = static_cast<uint32_t>(line * 7919 + (x / 8) * 104729) * 2654435761u;
        hsh ^= static_cast<uint32_t>((inLine - 6) * 8 + x % 8) * 40503u;
        hsh *= 2246822519u;
        // The top three bits give 0 to 7, and three of those eight values put ink on the pixel.
        // Nothing random enters the hash, so equal sizes give equal backgrounds.
        if ((hsh >> 29) < 3) v = 230;
      }
      if (x % 64 == 0 || y % 64 == 0) v = 150;
      row[x] = v;
    }
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      const int drift = (x * 32) / std::max(1, cw);  // 0..31
      bgU_[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(112 + drift);
      bgV_[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(140 - drift / 2);
    }
  }
  // The working planes start as copies. The bg planes are not written again, so draw can repair
  // just the areas it touched instead of copying whole frames.
  y_ = bgY_;
  u_ = bgU_;
  v_ = bgV_;
}

// Copies luma without clipping, so the rectangle must already lie inside the picture; the ones
// draw stores in dirty_ do. An empty rectangle, as before the first frame, is skipped.
void TestPattern::restore(const Rect& r) {
  if (r.w <= 0 || r.h <= 0) return;
  for (int y = r.y; y < r.y + r.h; ++y) {
    size_t off = static_cast<size_t>(y) * w_ + r.x;
    std::memcpy(&y_[off], &bgY_[off], r.w);
  }
  const int cw = w_ / 2;
  // Rounded outwards, as in fill, so no coloured edge is left behind: x 3 with width 4 covers luma
  // 3 to 6 and restores chroma samples 1 to 3.
  const int cx0 = r.x / 2, cy0 = r.y / 2, cx1 = (r.x + r.w + 1) / 2, cy1 = (r.y + r.h + 1) / 2;
  for (int y = cy0; y < std::min(cy1, h_ / 2); ++y) {
    size_t off = static_cast<size_t>(y) * cw + cx0;
    size_t n = std::min(cx1, cw) - cx0;
    std::memcpy(&u_[off], &bgU_[off], n);
    std::memcpy(&v_[off], &bgV_[off], n);
  }
}

void TestPattern::fill(const Rect& r0, uint8_t yv, uint8_t u, uint8_t v) {
  Rect r = r0;
  // The far edges are taken before the origin is clamped, so clipping shortens the rectangle
  // rather than shifting it: x -10 with width 30 fills columns 0 to 19.
  int x1 = std::min(r.x + r.w, w_), y1 = std::min(r.y + r.h, h_);
  r.x = std::max(r.x, 0);
  r.y = std::max(r.y, 0);
  if (x1 <= r.x || y1 <= r.y) return;
  for (int y = r.y; y < y1; ++y) std::memset(&y_[static_cast<size_t>(y) * w_ + r.x], yv, x1 - r.x);
  const int cw = w_ / 2;
  const int cx0 = r.x / 2, cy0 = r.y / 2, cx1 = std::min((x1 + 1) / 2, cw),
            cy1 = std::min((y1 + 1) / 2, h_ / 2);
  for (int y = cy0; y < cy1; ++y) {
    std::memset(&u_[static_cast<size_t>(y) * cw + cx0], u, cx1 - cx0);
    std::memset(&v_[static_cast<size_t>(y) * cw + cx0], v, cx1 - cx0);
  }
}

// Returns the plate's rectangle so that draw can erase it next time, or an empty one when there is
// no room. At height 1080 digits are 180 by 90 with a gap of 30, so "42" gets a plate of 2 * 120 +
// 30 = 270 by 240.
TestPattern::Rect TestPattern::drawCounter(uint64_t n) {
  const std::string digits = std::to_string(n);
  const int dh = std::max(7, h_ / 6);  // digit height
  const int dw = std::max(4, dh / 2);
  const int t = std::max(1, dh / 10);  // segment thickness
  const int gap = std::max(1, dw / 3);
  const int margin = std::max(2, h_ / 40);
  Rect plate{margin, margin, 0, dh + 2 * gap};
  plate.w = static_cast<int>(digits.size()) * (dw + gap) + gap;
  // Clipped to the picture here because the returned rectangle goes to restore, which does not
  // clip.
  plate.w = std::min(plate.w, w_ - plate.x);
  plate.h = std::min(plate.h, h_ - plate.y);
  if (plate.w <= 0 || plate.h <= 0) return {};
  fill(plate, 20, 128, 128);
  int x0 = plate.x + gap;
  const int y0 = plate.y + gap;
  const int half = dh / 2;
  for (char c : digits) {
    const uint8_t s = kSegments[c - '0'];
    const Rect seg[7] = {
        {x0 + t, y0, dw - 2 * t, t},                 // a
        {x0 + dw - t, y0 + t, t, half - t},          // b
        {x0 + dw - t, y0 + half, t, half - t},       // c
        {x0 + t, y0 + dh - t, dw - 2 * t, t},        // d
        {x0, y0 + half, t, half - t},                // e
        {x0, y0 + t, t, half - t},                   // f
        {x0 + t, y0 + half - t / 2, dw - 2 * t, t},  // g
    };
    for (int i = 0; i < 7; ++i) {
      if (s & (1 << i)) {
        Rect r = seg[i];
        // Stay inside the plate so that restoring the plate erases everything.
        int rx1 = std::min(r.x + r.w, plate.x + plate.w), ry1 = std::min(r.y + r.h, plate.y + plate.h);
        r.w = rx1 - r.x;
        r.h = ry1 - r.y;
        if (r.w > 0 && r.h > 0) fill(r, 235, 128, 128);
      }
    }
    x0 += dw + gap;
  }
  return plate;
}

void TestPattern::draw(uint64_t n) {
  // Both old areas are restored before anything is drawn; box and counter may overlap, and a later
  // restore would wipe part of the new frame.
  for (Rect& r : dirty_) {
    restore(r);
    r = {};
  }
  // A box bouncing between the edges, changing colour as it goes.
  const int side = std::max(4, std::min(w_, h_) / 6) & ~1;
  const int rangeX = std::max(1, w_ - side), rangeY = std::max(1, h_ - side);
  // The position counts up to twice the range and is folded back past the middle. At 1920x1080
  // side is 180 and rangeX 1740: frame 100 gives x 700, while frame 300 reaches 2100 and folds to
  // 3480 - 2100 = 1380.
  const uint64_t px = (n * 7) % (2 * static_cast<uint64_t>(rangeX));
  const uint64_t py = (n * 5) % (2 * static_cast<uint64_t>(rangeY));
  Rect box{static_cast<int>(px < static_cast<uint64_t>(rangeX) ? px : 2 * rangeX - px),
           static_cast<int>(py < static_cast<uint64_t>(rangeY) ? py : 2 * rangeY - py),
           std::min(side, w_), std::min(side, h_)};
  // U stays within 64 to 191 and V within 65 to 192, so neither cast wraps.
  fill(box, 200, static_cast<uint8_t>(64 + (n * 3) % 128), static_cast<uint8_t>(192 - (n * 2) % 128));
  // A checkered face that travels with the box, so motion is worth finding.
  for (int y = 0; y < box.h; ++y) {
    // Written straight into the luma plane without clipping; this relies on the fold above keeping
    // the box's origin at or below the picture size minus side.
    uint8_t* row = &y_[static_cast<size_t>(box.y + y) * w_ + box.x];
    for (int x = 0; x < box.w; ++x) {
      // Alternate 8x8 squares get a texture of 120 to 183; the others keep the fill's 200. Chroma
      // is left as filled.
      if (((x / 8) + (y / 8)) % 2 == 0) row[x] = static_cast<uint8_t>(120 + ((x * y) & 63));
    }
  }
  Rect inner{box.x + side / 4, box.y + side / 4, side / 2, side / 2};
  fill(inner, 60, 128, 128);
  dirty_[0] = box;
  // Drawn last so the number stays readable when the box passes beneath it.
  dirty_[1] = drawCounter(n);
}

// The planes are borrowed, not copied: the result is good only while this pattern lives, and the
// next draw changes the pixels under it.
Picture TestPattern::picture() const {
  Picture p;
  p.format = PixelFormat::kI420;
  p.planes[0] = y_.data();
  p.planes[1] = u_.data();
  p.planes[2] = v_.data();
  p.strides[0] = w_;
  p.strides[1] = p.strides[2] = w_ / 2;
  return p;
}

// --- SyntheticBackend -----------------------------------------------------------

std::vector<SyntheticDisplay> SyntheticBackend::defaultDisplays() {
  return {SyntheticDisplay{1, 0, 0, 1920, 1080, 1920, 1080}};
}

std::vector<SyntheticWindow> SyntheticBackend::defaultWindows() {
  return {SyntheticWindow{101, "Terminal", "bash", 100, 100, 800, 600, true},
          SyntheticWindow{102, "Editor", "notes.txt", 300, 200, 1024, 768, true}};
}

SyntheticBackend::SyntheticBackend(const CaptureCallbacks& callbacks, SyntheticOptions options)
    : callbacks_(callbacks),
      options_(std::move(options)),
      runner_(callbacks_, "synthetic capture"),
      displays_(defaultDisplays()),
      windows_(defaultWindows()) {
  refreshLayout();
}

SyntheticBackend::~SyntheticBackend() {
  (void)pipelineStop();
  std::jthread watcher;
  {
    std::lock_guard lock(watchMu_);
    watcher = std::move(watchThread_);
  }
  // watcher's destructor requests the stop and joins.
}

void SyntheticBackend::log(std::string_view line) const {
  if (callbacks_.onLog) callbacks_.onLog(line);
}

void SyntheticBackend::setTimingHook(TimingHook hook) {
  std::lock_guard lock(opsMu_);
  // A running capture keeps the hook it copied at its start; the new one takes effect from the
  // next start.
  timingHook_ = std::move(hook);
}

void SyntheticBackend::windowCaptureSize(const SyntheticWindow& win,
                                         const std::vector<SyntheticDisplay>& displays, int* w,
                                         int* h) {
  double scale = 1.0;
  for (const SyntheticDisplay& d : displays) {
    // Window positions are compared against pw by ph, and w over pw is the scale. The first
    // overlapping display in list order wins: with w 3840 and pw 1920, an 801x600 window is
    // captured at 1602x1200. Without an overlap the scale stays 1.
    if (d.pw > 0 && intersects(win.x, win.y, win.w, win.h, d.x, d.y, d.pw, d.ph)) {
      scale = static_cast<double>(d.w) / d.pw;
      break;
    }
  }
  *w = evenAtLeast32(win.w * scale);
  *h = evenAtLeast32(win.h * scale);
}

Status SyntheticBackend::pipelineStart(uint32_t displayId, int32_t fps, int32_t kbps, bool hevc) {
  return start(false, displayId, fps, kbps, hevc);
}

Status SyntheticBackend::pipelineStartWindow(uint32_t windowId, int32_t fps, int32_t kbps, bool hevc) {
  return start(true, windowId, fps, kbps, hevc);
}

Status SyntheticBackend::start(bool window, uint32_t id, int32_t fps, int32_t kbps, bool hevc) {
  std::lock_guard ops(opsMu_);
  ++starts_;
  if (runner_.running()) return fail(startError(kAlreadyRunningError));

  refreshLayout();
  std::vector<SyntheticDisplay> displays;
  std::vector<SyntheticWindow> windows;
  {
    std::lock_guard lock(layoutMu_);
    displays = displays_;
    windows = windows_;
  }

  int width = 0, height = 0;
  uint32_t chosen = id;
  if (!window) {
    if (displays.empty()) {
      log("getShareableContent: no displays available");
      return fail(startError(kNoContentError));
    }
    auto it = std::find_if(displays.begin(), displays.end(),
                           [&](const SyntheticDisplay& d) { return d.id == id; });
    const SyntheticDisplay& d = it != displays.end() ? *it : displays.front();
    chosen = d.id;
    width = evenAtLeast32(d.w);
    height = evenAtLeast32(d.h);
  } else {
    std::erase_if(windows, [](const SyntheticWindow& w) { return !w.onScreen; });
    if (windows.empty()) {
      log("getShareableContent: no windows available");
      return fail(startError(kNoContentError));
    }
    auto it = std::find_if(windows.begin(), windows.end(),
                           [&](const SyntheticWindow& w) { return w.id == id; });
    if (it == windows.end()) return fail(startError(kTargetNotFoundError));
    windowCaptureSize(*it, displays, &width, &height);
  }

  CaptureParams params{window, chosen, width, height, fps, kbps, hevc, options_.encoderPreset};
  return runner_.start(params, [this, width, height, hook = timingHook_](std::stop_token stop) {
    captureLoop(stop, width, height, hook);
  });
}

// Paced by the runner's frame interval (the start's rate or less).
void SyntheticBackend::captureLoop(std::stop_token stop, int width, int height, TimingHook hook) {
  TestPattern pattern(width, height);
  auto next = Clock::now();
  for (uint64_t n = 0;; ++n) {
    if (!sleepUntil(stop, next)) return;
    const auto t0 = Clock::now();
    pattern.draw(n);
    const auto t1 = Clock::now();
    const bool key = runner_.takeKeyRequest();
    const auto ptsUs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count());
    runner_.encode(pattern.picture(), ptsUs, key);
    const auto t2 = Clock::now();
    if (hook) hook(t1 - t0, t2 - t1);
    // Keep the frame rate's grid; after falling behind by more than a frame,
    // start a new grid rather than bursting to catch up.
    const auto interval = runner_.frameInterval();
    next += interval;
    if (next + interval < t2) next = t2;
  }
}

Status SyntheticBackend::pipelineStop() {
  std::lock_guard ops(opsMu_);
  ++stops_;
  return runner_.stop();
}

void SyntheticBackend::pipelineForceKey() {
  ++forceKeys_;
  runner_.requestKey();
}

void SyntheticBackend::pipelineSetBitrate(int32_t kbps) {
  ++bitrates_;
  lastKbps_.store(kbps);
  runner_.setBitrate(kbps);
}

void SyntheticBackend::pipelineSetFrameRate(int32_t fps) { runner_.setFrameRate(fps); }

bool SyntheticBackend::pipelineIsHEVC() { return runner_.hevc(); }

bool SyntheticBackend::pipelineTapPicture(capture::PictureTap tap) {
  runner_.tapPicture(std::move(tap));
  return true;
}

Result<std::vector<Display>> SyntheticBackend::enumDisplays() {
  refreshLayout();
  std::lock_guard lock(layoutMu_);
  std::vector<Display> out;
  for (const SyntheticDisplay& d : displays_) {
    Display& r = out.emplace_back();
    r.id = d.id;
    r.name = fmt::format("Display {}", d.id);
    r.x = d.x;
    r.y = d.y;
    r.w = d.w;
    r.h = d.h;
    r.pw = d.pw;
    r.ph = d.ph;
  }
  return out;
}

Result<std::vector<Window>> SyntheticBackend::enumWindows() {
  refreshLayout();
  std::lock_guard lock(layoutMu_);
  std::vector<Window> out;
  for (const SyntheticWindow& w : windows_) {
    if (!listed(w)) continue;
    out.push_back(Window{w.id, w.app, w.title, w.w, w.h, w.x, w.y});
  }
  return out;
}

void SyntheticBackend::displayBounds(uint32_t id, int* x, int* y, int* w, int* h) {
  int bx = 0, by = 0, bw = 0, bh = 0;  // an unknown display has empty bounds
  refreshLayout();
  {
    std::lock_guard lock(layoutMu_);
    for (const SyntheticDisplay& d : displays_) {
      if (d.id == id) {
        bx = d.x;
        by = d.y;
        // The size reported is pw by ph, the same extent windowCaptureSize tests windows against,
        // not the w by h that is captured.
        bw = d.pw;
        bh = d.ph;
        break;
      }
    }
  }
  // Callers may pass null for values they do not need.
  if (x) *x = bx;
  if (y) *y = by;
  if (w) *w = bw;
  if (h) *h = bh;
}

Status SyntheticBackend::watchDisplays() {
  std::lock_guard lock(watchMu_);
  if (!watchThread_.joinable()) {
    refreshLayout();  // changes from before the watch are not news
    watchThread_ = std::jthread(guarded(
        "display watch", [this, seen = layoutVersion()](std::stop_token stop) { watchLoop(stop, seen); }));
  }
  return {};
}

void SyntheticBackend::watchLoop(std::stop_token stop, uint64_t seen) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(layoutMu_);
      // The setters wake this at once; the timeout is there for the layout file, whose edits
      // notify nobody until some call reads it.
      layoutCv_.wait_for(lock, stop, kLayoutPoll, [&] { return layoutVersion_ != seen; });
    }
    if (stop.stop_requested()) return;
    refreshLayout();
    uint64_t now = layoutVersion();
    if (now != seen) {
      // Several changes between two looks cause one callback: going from version 3 to 5 reports
      // once. No lock of this class is held during the callback, so it may query the lists.
      seen = now;
      if (callbacks_.onDisplaysReconfigured) callbacks_.onDisplaysReconfigured();
    }
  }
}

void SyntheticBackend::setDisplays(std::vector<SyntheticDisplay> displays) {
  {
    std::lock_guard lock(layoutMu_);
    // An equal list leaves the version alone and wakes nobody. With a layout file in use, the list
    // set here stands until the file is read with different bytes.
    if (displays == displays_) return;
    displays_ = std::move(displays);
    ++layoutVersion_;
  }
  layoutCv_.notify_all();
}

void SyntheticBackend::setWindows(std::vector<SyntheticWindow> windows) {
  {
    std::lock_guard lock(layoutMu_);
    if (windows == windows_) return;
    windows_ = std::move(windows);
    // Displays and windows share one version, so a change of windows also triggers the watcher's
    // callback.
    ++layoutVersion_;
  }
  layoutCv_.notify_all();
}

std::vector<SyntheticDisplay> SyntheticBackend::displays() {
  refreshLayout();
  std::lock_guard lock(layoutMu_);
  return displays_;
}

std::vector<SyntheticWindow> SyntheticBackend::windows() {
  refreshLayout();
  std::lock_guard lock(layoutMu_);
  return windows_;
}

uint64_t SyntheticBackend::layoutVersion() {
  std::lock_guard lock(layoutMu_);
  return layoutVersion_;
}

// Queries call this first, so file edits show up without a watcher. It returns true only when this
// call changed the lists; it takes layoutMu_ itself, so callers must not hold it.
bool SyntheticBackend::refreshLayout() {
  if (options_.layoutPath.empty()) return false;
  std::ifstream in(options_.layoutPath, std::ios::binary);
  if (!in) return false;  // no file: the in-process list stands
  // One byte more than the limit is requested, so an oversized file is recognised without reading
  // all of it.
  std::string content(kMaxLayoutFileBytes + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));

  {
    std::lock_guard lock(layoutMu_);
    // The flag separates "never read" from "read and empty"; without it an empty file would match
    // the initial content and go unreported.
    if (layoutFileRead_ && content == layoutFileContent_) return false;
    layoutFileRead_ = true;
    layoutFileContent_ = content;
  }
  Result<Layout> parsed = content.size() > kMaxLayoutFileBytes
                              ? Result<Layout>(fail("file larger than 1 MiB"))
                              : parseLayout(content);
  if (!parsed) {
    // Logged once per content: the same broken bytes are not parsed again.
    log(fmt::format("synthetic layout {}: {}; keeping the previous layout", options_.layoutPath,
                    parsed.error().message()));
    return false;
  }
  bool changed = false;
  {
    std::lock_guard lock(layoutMu_);
    if (layoutFileContent_ != content) return false;  // a newer read overtook this one
    // A list missing from the file returns to its default, even if a setter had replaced it.
    auto displays = parsed->hasDisplays ? std::move(parsed->displays) : defaultDisplays();
    auto windows = parsed->hasWindows ? std::move(parsed->windows) : defaultWindows();
    // Compares the parsed lists, not the text, so reformatting the file does not count as a
    // change.
    if (displays != displays_ || windows != windows_) {
      displays_ = std::move(displays);
      windows_ = std::move(windows);
      ++layoutVersion_;
      changed = true;
    }
  }
  if (changed) layoutCv_.notify_all();
  return changed;
}

}  // namespace vormel::capture
