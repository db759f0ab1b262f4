#include "platform/wayland/input_wayland.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "platform/wayland/mutter_session.h"

namespace vormel::platform::wayland {
namespace {

// linux/input-event-codes.h
constexpr int kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112, kBtnSide = 0x113, kBtnExtra = 0x114;
constexpr int kKeyLeftShift = 42, kKeyLeftCtrl = 29, kKeyLeftAlt = 56, kKeyLeftMeta = 125, kKeyV = 47;

// NotifyPointerAxis flags.
constexpr uint32_t kAxisFinish = 1u << 0;
constexpr uint32_t kAxisSourceFinger = 1u << 2;
// NotifyPointerAxisDiscrete axes.
constexpr uint32_t kAxisVertical = 0;

// The wheel message's units per line (input::wheelValue) and Wayland's
// scroll units per line.
constexpr double kDeltaPerLine = 40;
constexpr double kAxisPerLine = 10;
constexpr int kMaxLines = 100;  // as the X11 injector caps a wheel message

struct FlagKey {
  uint64_t flag;
  int code;
};
constexpr FlagKey kFlagKeys[] = {{input::kFlagShift, kKeyLeftShift},
                                 {input::kFlagControl, kKeyLeftCtrl},
                                 {input::kFlagOption, kKeyLeftAlt},
                                 {input::kFlagCommand, kKeyLeftMeta}};

// The flag a modifier key's own evdev code stands for, or 0.
uint64_t flagOfCode(int code) {
  switch (code) {
    case 42:
    case 54:
      return input::kFlagShift;
    case 29:
    case 97:
      return input::kFlagControl;
    case 56:
    case 100:
      return input::kFlagOption;
    case 125:
    case 126:
      return input::kFlagCommand;
    default:
      return 0;
  }
}

std::string utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

}  // namespace

void WaylandInjector::logFailure(const Status& st) {
  // Once per run of failures: a closed session fails every event.
  if (st) {
    failing_.store(false);
  } else if (!failing_.exchange(true)) {
    VLOG("wayland input: {} (further failures not logged until input works again)", st.error().message());
  }
}

WaylandInjector::WaylandInjector(std::shared_ptr<MutterSession> session, std::shared_ptr<PasteTypist> typist)
    : session_(std::move(session)), typist_(std::move(typist)) {
  prime();
}

void WaylandInjector::prime() {
  primedGeneration_.store(session_->generation());
  // Mutter gives the seat its keyboard at the session's first key event,
  // and that event reaches no program; a Shift tap now spends it, so the
  // viewer's first key is not lost.
  key(kKeyLeftShift, true);
  key(kKeyLeftShift, false);
  // Its pointer likewise comes at the first pointer event: a motion of
  // nothing makes it now.
  logFailure(session_->post("NotifyPointerMotionRelative",
                            [](sd_bus_message* m) { return sd_bus_message_append(m, "dd", 0.0, 0.0); }));
}

WaylandInjector::~WaylandInjector() {
  // Release the modifier keys we hold, so the seat is not left with them down.
  std::lock_guard lock(mu_);
  for (const FlagKey& fk : kFlagKeys) {
    if (heldModKeys_ & fk.flag) key(fk.code, false);
  }
}

int WaylandInjector::buttonCode(int btn) {
  static constexpr int kButtons[] = {kBtnLeft, kBtnMiddle, kBtnRight, kBtnSide, kBtnExtra};
  return btn >= 0 && btn <= 4 ? kButtons[btn] : 0;
}

void WaylandInjector::moveTo(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const std::vector<MutterStream> streams = session_->streams();
  const MutterStream* best = nullptr;
  double bestDist = std::numeric_limits<double>::infinity();
  for (const MutterStream& s : streams) {
    if (s.w <= 0 || s.h <= 0) continue;
    const double dx = x < s.x ? s.x - x : (x >= s.x + s.w ? x - (s.x + s.w - 1) : 0);
    const double dy = y < s.y ? s.y - y : (y >= s.y + s.h ? y - (s.y + s.h - 1) : 0);
    const double d = dx * dx + dy * dy;
    if (d < bestDist) {
      bestDist = d;
      best = &s;
    }
  }
  if (best == nullptr) return;
  const double sx = std::clamp(x - best->x, 0.0, static_cast<double>(best->w - 1));
  const double sy = std::clamp(y - best->y, 0.0, static_cast<double>(best->h - 1));
  const std::string path = best->path;
  logFailure(session_->post("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sdd", path.c_str(), sx, sy);
  }));
}

void WaylandInjector::mouseMove(double x, double y) { moveTo(x, y); }

void WaylandInjector::mouseMoveDelta(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  logFailure(session_->post("NotifyPointerMotionRelative",
                            [&](sd_bus_message* m) { return sd_bus_message_append(m, "dd", dx, dy); }));
}

void WaylandInjector::mouseButton(int btn, bool down, int /*clickState*/, double x, double y) {
  // Wayland clients count clicks themselves from the event times.
  const int code = buttonCode(btn);
  if (code == 0) return;
  moveTo(x, y);
  logFailure(session_->post("NotifyPointerButton", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ib", static_cast<int32_t>(code), static_cast<int>(down));
  }));
}

void WaylandInjector::click(int btn) {
  const int code = buttonCode(btn);
  if (code == 0) return;
  for (int down : {1, 0}) {
    logFailure(session_->post("NotifyPointerButton", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ib", static_cast<int32_t>(code), down);
    }));
  }
}

void WaylandInjector::wheel(int value) {
  // As on X11: a positive value scrolls down, which is a positive step here.
  if (value == 0) return;
  const int32_t steps = std::clamp(value, -kMaxLines, kMaxLines);
  logFailure(session_->post("NotifyPointerAxisDiscrete", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ui", kAxisVertical, steps);
  }));
}

void WaylandInjector::wheelDelta(double dy) {
  if (!std::isfinite(dy) || dy == 0) return;
  if (std::abs(dy) >= kDeltaPerLine) {
    wheel(input::wheelValue(dy));
    return;
  }
  // Less than a line: a smooth scroll of that share of a line, in the same
  // direction as wheel() (the message's dy is the browser's delta negated).
  const double value = -dy / kDeltaPerLine * kAxisPerLine;
  logFailure(session_->post("NotifyPointerAxis", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ddu", 0.0, value, kAxisSourceFinger | kAxisFinish);
  }));
}

void WaylandInjector::key(int code, bool down) {
  // A session made anew (the monitors changed) has devices of its own.
  if (primedGeneration_.load() != session_->generation()) prime();
  logFailure(session_->post("NotifyKeyboardKeycode", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ub", static_cast<uint32_t>(code), static_cast<int>(down));
  }));
}

void WaylandInjector::keysym(uint32_t sym) {
  for (int down : {1, 0}) {
    logFailure(session_->post("NotifyKeyboardKeysym",
                              [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", sym, down); }));
  }
}

void WaylandInjector::modifierWrap(uint64_t flags, std::vector<int>* pressed) {
  for (const FlagKey& fk : kFlagKeys) {
    if ((flags & fk.flag) && !(heldModKeys_ & fk.flag)) {
      key(fk.code, true);
      pressed->push_back(fk.code);
    }
  }
}

void WaylandInjector::keyDown(int vk, uint64_t flags) {
  const int code = input::evdevCodeForVK(vk);
  if (code < 0) return;
  std::lock_guard lock(mu_);
  const uint64_t own = flagOfCode(code);
  std::vector<int> pressed;
  modifierWrap(flags & ~own, &pressed);
  key(code, true);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) key(*it, false);
  heldModKeys_ |= own;
}

void WaylandInjector::keyUp(int vk, uint64_t /*flags*/) {
  const int code = input::evdevCodeForVK(vk);
  if (code < 0) return;
  std::lock_guard lock(mu_);
  key(code, false);
  heldModKeys_ &= ~flagOfCode(code);
}

void WaylandInjector::typeUTF16(const char16_t* units, int count) {
  if (units == nullptr || count <= 0) return;
  uint32_t cp = units[0];
  if (count >= 2 && cp >= 0xD800 && cp <= 0xDBFF && units[1] >= 0xDC00 && units[1] <= 0xDFFF) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (units[1] - 0xDC00);
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    return;  // a lone surrogate is no character
  }
  if (cp == '\t') {
    keysym(0xff09);  // XKB_KEY_Tab
    return;
  }
  if (cp < 0x20 || cp == 0x7f) return;
  if (cp < 0x7f) {
    keysym(cp);  // ASCII keysyms are the characters themselves
    return;
  }
  if (!typist_) return;
  typist_->typeByPaste(utf8Of(cp), [this] {
    std::lock_guard lock(mu_);
    std::vector<int> pressed;
    modifierWrap(input::kFlagControl, &pressed);
    key(kKeyV, true);
    key(kKeyV, false);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) key(*it, false);
  });
}

}  // namespace vormel::platform::wayland
