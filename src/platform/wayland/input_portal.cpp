#include "platform/wayland/input_portal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "platform/wayland/portal_session.h"

namespace vormel::platform::wayland {
namespace {

// linux/input-event-codes.h
constexpr int kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112, kBtnSide = 0x113, kBtnExtra = 0x114;
constexpr int kKeyLeftShift = 42, kKeyLeftCtrl = 29, kKeyLeftAlt = 56, kKeyLeftMeta = 125;
constexpr int kAxisVertical = 0;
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

int buttonCode(int btn) {
  static constexpr int kButtons[] = {kBtnLeft, kBtnMiddle, kBtnRight, kBtnSide, kBtnExtra};
  return btn >= 0 && btn <= 4 ? kButtons[btn] : 0;
}

}  // namespace

PortalInjector::PortalInjector(std::shared_ptr<PortalSession> session) : session_(std::move(session)) {}

PortalInjector::~PortalInjector() {
  // Release the modifier keys we hold, so the seat is not left with them down.
  std::lock_guard lock(mu_);
  for (const FlagKey& fk : kFlagKeys) {
    if (heldModKeys_ & fk.flag) key(fk.code, false);
  }
}

void PortalInjector::logFailure(const Status& st) {
  // Once per run of failures: a closed session fails every event.
  if (st) {
    failing_.store(false);
  } else if (!failing_.exchange(true)) {
    VLOG("portal input: {} (further failures not logged until input works again)", st.error().message());
  }
}

uint32_t PortalInjector::keysymOf(uint32_t cp) {
  if (cp == '\t') return 0xff09;  // XKB_KEY_Tab
  if (cp == '\n' || cp == '\r') return 0xff0d;  // XKB_KEY_Return
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp > 0x10ffff) return 0;
  if (cp <= 0xff) return cp;  // Latin-1 keysyms are the characters themselves
  return 0x01000000 | cp;
}

void PortalInjector::moveTo(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const PortalStream* best = nullptr;
  double bestDist = std::numeric_limits<double>::infinity();
  for (const PortalStream& s : session_->streams()) {
    if (s.width <= 0 || s.height <= 0) continue;
    const double dx = x < s.x ? s.x - x : (x >= s.x + s.width ? x - (s.x + s.width - 1) : 0);
    const double dy = y < s.y ? s.y - y : (y >= s.y + s.height ? y - (s.y + s.height - 1) : 0);
    const double d = dx * dx + dy * dy;
    if (d < bestDist) {
      bestDist = d;
      best = &s;
    }
  }
  if (best == nullptr) return;
  const double sx = std::clamp(x - best->x, 0.0, static_cast<double>(best->width - 1));
  const double sy = std::clamp(y - best->y, 0.0, static_cast<double>(best->height - 1));
  logFailure(session_->pointerMotionAbsolute(best->nodeId, sx, sy));
}

void PortalInjector::mouseMove(double x, double y) { moveTo(x, y); }

void PortalInjector::mouseMoveDelta(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  logFailure(session_->pointerMotion(dx, dy));
}

void PortalInjector::mouseButton(int btn, bool down, int /*clickState*/, double x, double y) {
  // Wayland clients count clicks themselves from the event times.
  const int code = buttonCode(btn);
  if (code == 0) return;
  moveTo(x, y);
  logFailure(session_->pointerButton(code, down));
}

void PortalInjector::click(int btn) {
  const int code = buttonCode(btn);
  if (code == 0) return;
  logFailure(session_->pointerButton(code, true));
  logFailure(session_->pointerButton(code, false));
}

void PortalInjector::wheel(int value) {
  // As the Mutter injector: the value's sign is the step's.
  if (value == 0) return;
  logFailure(session_->pointerAxisDiscrete(kAxisVertical, std::clamp(value, -kMaxLines, kMaxLines)));
}

void PortalInjector::wheelDelta(double dy) {
  if (!std::isfinite(dy) || dy == 0) return;
  if (std::abs(dy) >= kDeltaPerLine) {
    wheel(input::wheelValue(dy));
    return;
  }
  // Less than a line: that share of a line, smoothly, in wheel()'s direction.
  logFailure(session_->pointerAxis(0, -dy / kDeltaPerLine * kAxisPerLine));
}

void PortalInjector::key(int code, bool down) { logFailure(session_->keyboardKeycode(code, down)); }

void PortalInjector::keyDown(int vk, uint64_t flags) {
  const int code = input::evdevCodeForVK(vk);
  if (code < 0) return;
  std::lock_guard lock(mu_);
  const uint64_t own = flagOfCode(code);
  std::vector<int> pressed;
  for (const FlagKey& fk : kFlagKeys) {
    if ((flags & ~own & fk.flag) && !(heldModKeys_ & fk.flag)) {
      key(fk.code, true);
      pressed.push_back(fk.code);
    }
  }
  key(code, true);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) key(*it, false);
  heldModKeys_ |= own;
}

void PortalInjector::keyUp(int vk, uint64_t /*flags*/) {
  const int code = input::evdevCodeForVK(vk);
  if (code < 0) return;
  std::lock_guard lock(mu_);
  key(code, false);
  heldModKeys_ &= ~flagOfCode(code);
}

void PortalInjector::typeUTF16(const char16_t* units, int count) {
  if (units == nullptr || count <= 0) return;
  uint32_t cp = units[0];
  if (count >= 2 && cp >= 0xD800 && cp <= 0xDBFF && units[1] >= 0xDC00 && units[1] <= 0xDFFF) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (units[1] - 0xDC00);
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    return;  // a lone surrogate is no character
  }
  const uint32_t sym = keysymOf(cp);
  if (sym == 0) return;
  logFailure(session_->keyboardKeysym(static_cast<int>(sym), true));
  logFailure(session_->keyboardKeysym(static_cast<int>(sym), false));
}

}  // namespace vormel::platform::wayland
