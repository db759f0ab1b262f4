// Clipboard sync: the pasteboard follows the viewer's clipboard and the other
// way round, with echo suppression by content hash, size caps on what is
// pushed and accepted, region crops into the pasteboard and saving the
// pasteboard to a file.
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "base/task.h"
#include "base/paths.h"
#include "input/clipboard.h"
#include "base/json_fields.h"
#include "host/context.h"
#include "host/router.h"
#include "host/session_port.h"
#include "host/input/clipboard_sync.h"
#include "host/input/input_messages.h"
#include "host/transfer/transfer.h"

namespace vormel::host {
namespace {

// Caps the raw PNG in both directions. At exactly this size its base64 form is 13981016
// characters, which leaves 1747624 of kClipWireBudget for text.
constexpr size_t kClipImageCap = 10485760;
constexpr size_t kClipWireBudget = 15728640;
// Compared with the size the PNG header declares, so a small file that claims a huge picture is
// refused; 8000x8000 is exactly the cap and still passes.
constexpr uint64_t kClipPixelCap = 64000000;
constexpr auto kClipPoll = std::chrono::milliseconds(500);

void handleClipboardSet(SessionPort& s, const nlohmann::json& msg) {
  input::Clipboard& board = *s.host().desktop.clipboard;
  FieldReader r(msg);
  std::string text, image;
  r.get("text", text);
  r.get("image", image);
  std::vector<uint8_t> png;
  if (!image.empty()) {
    auto decoded = crypto::base64Decode(image);
    if (!decoded) {
      VLOG("clipboard-set: bad base64 image: {}", decoded.error().message());
    } else if (decoded->size() > kClipImageCap) {
      VLOG("clipboard-set: image dropped ({} bytes > cap)", decoded->size());
    } else if (auto hdr = input::readPNGHeader(*decoded); !hdr) {
      VLOG("clipboard-set: bad PNG: {}", hdr.error().message());
    } else if (uint64_t{hdr->width} * hdr->height > kClipPixelCap) {
      VLOG("clipboard-set: image dropped ({}x{} over pixel cap)", hdr->width, hdr->height);
    } else {
      png = std::move(*decoded);
    }
  }
  if (text.empty() && png.empty()) return;
  auto& clip = s.state<ClipboardState>();
  clip.echo.noteReceived(clipHash(text, png));
  board.setContent(text, png);
  clip.lastClipSeq.store(board.sequenceNumber());
}

void handlePaste(SessionPort& s, const nlohmann::json& msg) {
  input::Clipboard& board = *s.host().desktop.clipboard;
  FieldReader r(msg);
  std::string text;
  r.get("text", text);
  if (text.empty()) return;
  auto& clip = s.state<ClipboardState>();
  clip.echo.noteReceived(clipHash(text, {}));
  board.setText(text);
  clip.lastClipSeq.store(board.sequenceNumber());
  board.simulatePaste();
}

// Frame pixels of the capture to display pixels of its display.
std::pair<int, int> cropPoint(const CaptureGeometry& g, double x, double y) {
  if (g.window) {
    // The window's origin is scaled and added to the frame position: win.x 100 at scale 2 with x
    // 50 gives 250. A scale of zero or less counts as 1.
    double scale = g.winScale > 0 ? g.winScale : 1;
    return {static_cast<int>(std::trunc(g.win.x * scale + x)), static_cast<int>(std::trunc(g.win.y * scale + y))};
  }
  return {static_cast<int>(std::trunc(std::max(x, 0.0))), static_cast<int>(std::trunc(std::max(y, 0.0)))};
}

// The largest crop side and origin a viewer may ask for: beyond any screen,
// and small enough that no coordinate arithmetic below can overflow.
constexpr int kMaxCropCoord = 16384;

void cropToClipboard(SessionPort& s, int x, int y, int w, int h) {
  input::Clipboard& board = *s.host().desktop.clipboard;
  if (w > kMaxCropCoord || h > kMaxCropCoord || x > kMaxCropCoord || x < -kMaxCropCoord || y > kMaxCropCoord ||
      y < -kMaxCropCoord) {
    Error e(fmt::format("crop region out of range: {},{} {}x{}", x, y, w, h));
    s.writeActionResultMsg("crop-clipboard", &e, "");
    return;
  }
  auto geom = s.geometry();
  const CaptureGeometry g = geom ? *geom : CaptureGeometry{};
  auto [x0, y0] = cropPoint(g, static_cast<double>(x), static_cast<double>(y));
  auto [x1, y1] = cropPoint(g, static_cast<double>(x) + w, static_cast<double>(y) + h);
  auto img = board.captureRegion(g.display.id, x0, y0, x1 - x0, y1 - y0);
  if (!img) {
    s.writeActionResultMsg("crop-clipboard", &img.error(), "");
    return;
  }
  if (auto st = board.setImage(*img); !st) {
    s.writeActionResultMsg("crop-clipboard", &st.error(), "");
    return;
  }
  s.writeActionResultMsg("crop-clipboard", nullptr, "");
}

void saveClipboardFile(SessionPort& s, const std::string& path) {
  input::Clipboard& board = *s.host().desktop.clipboard;
  auto image = board.image();
  auto text = board.text();
  auto saved = input::saveClipboardPayload(path, image, text);
  if (!saved) {
    s.writeActionResultMsg("save-clipboard-file", &saved.error(), "");
    return;
  }
  s.writeActionResultMsg("save-clipboard-file", nullptr, *saved);
}

}  // namespace

ClipHash clipHash(std::string_view text, std::span<const uint8_t> png) {
  std::vector<uint8_t> buf;
  buf.reserve(text.size() + 1 + png.size());
  buf.insert(buf.end(), text.begin(), text.end());
  // The separator keeps the two parts apart: without it, text "ab" alone and text "a" with PNG
  // bytes "b" would hash alike.
  buf.push_back(0);
  buf.insert(buf.end(), png.begin(), png.end());
  ClipHash h{};
  if (auto d = crypto::sha256(buf)) std::memcpy(h.data(), d->data(), h.size());
  return h;
}

// Only compares; the caller records the value with noteSent once it decides to send. The have
// flags keep the initial hashes from matching before anything was noted.
bool ClipEcho::shouldPush(const ClipHash& h) {
  std::lock_guard lock(mu);
  if (haveRecv && h == lastRecv) return false;
  if (haveSent && h == lastSent) return false;
  return true;
}

void ClipEcho::noteReceived(const ClipHash& h) {
  std::lock_guard lock(mu);
  lastRecv = h;
  haveRecv = true;
}

void ClipEcho::noteSent(const ClipHash& h) {
  std::lock_guard lock(mu);
  lastSent = h;
  haveSent = true;
}

void sendClipboard(SessionPort& s, bool force) {
  input::Clipboard& board = *s.host().desktop.clipboard;
  std::string text = board.text();
  std::vector<std::string> paths = board.files();
  std::vector<uint8_t> png = board.png();

  std::string image;
  if (png.size() > kClipImageCap) {
    VLOG("clipboard: image not sent ({} bytes > cap)", png.size());
  } else if (!png.empty()) {
    image = crypto::base64Encode(png);
  }
  std::string sendText = text;
  if (text.size() > kClipWireBudget) {
    VLOG("clipboard: text not sent ({} bytes over the {} wire budget)", text.size(), kClipWireBudget);
    sendText.clear();
    image.clear();
  } else if (!image.empty() && text.size() + image.size() > kClipWireBudget) {
    VLOG("clipboard: image not sent (text {} + image {} over the {} wire budget)", text.size(), image.size(),
         kClipWireBudget);
    image.clear();
  }
  if (sendText.empty() && image.empty() && paths.empty()) return;
  const ClipHash hash = clipHash(sendText, png);
  auto& echo = s.state<ClipboardState>().echo;
  if (!force && paths.empty() && !echo.shouldPush(hash)) return;

  nlohmann::json files = nlohmann::json::array();
  std::vector<FileEntry> entries;
  std::vector<std::string> found;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    entries.push_back({baseName(p), static_cast<int64_t>(st.st_size)});
    found.push_back(p);
    files.push_back({{"path", entries.back().path}, {"size", entries.back().size}});
  }
  nlohmann::json msg = {{"type", "clipboard"}, {"text", sendText}, {"files", std::move(files)}};
  if (!entries.empty()) {
    auto ts = createDownloadSession(s.host(), std::move(entries), std::move(found), senderFor(s.self()));
    msg["sessionId"] = ts->id;
  }
  if (!image.empty()) msg["image"] = std::move(image);
  echo.noteSent(hash);
  s.writeJSON(msg);
}

void clipboardMonitor(SessionPort& s, std::stop_token stop) {
  input::Clipboard& board = *s.host().desktop.clipboard;
  auto& lastClipSeq = s.state<ClipboardState>().lastClipSeq;
  pushIMEState(s, true);
  lastClipSeq.store(board.sequenceNumber());
  for (;;) {
    if (!sleepFor(stop, kClipPoll) || s.writeClosed()) return;
    pushIMEState(s, false);
    const uint32_t seq = board.sequenceNumber();
    if (seq != lastClipSeq.load()) {
      lastClipSeq.store(seq);
      sendClipboard(s, false);
    }
  }
}

void startClipboardMonitor(SessionPort& s) {
  // The task's shared pointer keeps the session object alive for as long as the monitor runs.
  s.tasks().start([self = s.self()](std::stop_token stop) { clipboardMonitor(*self, stop); });
}

namespace {

void handleCropClipboard(SessionPort& s, const nlohmann::json& msg) {
  FieldReader r(msg);
  int x = 0, y = 0, w = 0, h = 0;
  r.get("X", x);
  r.get("Y", y);
  r.get("W", w);
  r.get("H", h);
  s.tasks().start([self = s.self(), x, y, w, h](std::stop_token) { cropToClipboard(*self, x, y, w, h); });
}

void handleSaveClipboardFile(SessionPort& s, const nlohmann::json& msg) {
  FieldReader r(msg);
  std::string path;
  r.get("Path", path);
  s.tasks().start([self = s.self(), path](std::stop_token) { saveClipboardFile(*self, path); });
}

// All five run inline; the crop and the save hand their work to a task.
constexpr RouteEntry kClipboardRoutes[] = {
    {"clipboard-set", RunMode::kInline, [](SessionPort& s, Incoming m) { handleClipboardSet(s, m.obj); }},
    {"paste", RunMode::kInline, [](SessionPort& s, Incoming m) { handlePaste(s, m.obj); }},
    {"clipboard-request", RunMode::kInline, [](SessionPort& s, Incoming) { sendClipboard(s, true); }},
    {"crop-clipboard", RunMode::kInline, [](SessionPort& s, Incoming m) { handleCropClipboard(s, m.obj); }},
    {"save-clipboard-file", RunMode::kInline,
     [](SessionPort& s, Incoming m) { handleSaveClipboardFile(s, m.obj); }},
};

}  // namespace

std::span<const RouteEntry> clipboardRoutes() { return kClipboardRoutes; }

}  // namespace vormel::host
