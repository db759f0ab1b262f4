#include "input/input.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace vormel::input {
namespace {

constexpr auto kDoubleClickInterval = std::chrono::milliseconds(350);
constexpr double kDoubleClickDistance = 4;

uint64_t modifierBit(std::string_view code) {
  if (code == "ShiftLeft" || code == "ShiftRight") return kFlagShift;
  if (code == "ControlLeft" || code == "ControlRight") return kFlagControl;
  if (code == "AltLeft" || code == "AltRight") return kFlagOption;
  if (code == "MetaLeft" || code == "MetaRight" || code == "OSLeft" || code == "OSRight") {
    return kFlagCommand;
  }
  return 0;
}

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= s.size();
      uint32_t v = c & (0x7F >> len);
      for (size_t k = 1; ok && k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        ok = (cc & 0xC0) == 0x80;
        v = (v << 6) | (cc & 0x3F);
      }
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
      } else {
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

RemoteInput::RemoteInput(std::shared_ptr<Injector> injector) : injector_(std::move(injector)) {}

void RemoteInput::mouseMove(double x, double y) {
  if (injector_) injector_->mouseMove(x, y);
}
void RemoteInput::mouseMoveDelta(double dx, double dy) {
  if (injector_) injector_->mouseMoveDelta(dx, dy);
}
void RemoteInput::mouseDown(double x, double y, int btn, int clickState) {
  if (injector_) injector_->mouseButton(btn, true, clickState, x, y);
}
void RemoteInput::mouseUp(double x, double y, int btn, int clickState) {
  if (injector_) injector_->mouseButton(btn, false, clickState, x, y);
}
void RemoteInput::click(int btn) {
  if (injector_) injector_->click(btn);
}
int wheelValue(double dy) {
  double q = dy / 40;
  if (!std::isfinite(q)) q = 0;
  q = std::clamp(q, -1e6, 1e6);
  auto n = static_cast<int>(std::trunc(q));
  if (n == 0 && dy != 0 && !std::isnan(dy)) n = dy > 0 ? 1 : -1;
  return -n;
}
void RemoteInput::wheel(double dy) {
  if (injector_) injector_->wheel(wheelValue(dy));
}
void RemoteInput::keyDown(int vk, uint64_t flags) {
  if (injector_) injector_->keyDown(vk, flags);
}
void RemoteInput::keyUp(int vk, uint64_t flags) {
  if (injector_) injector_->keyUp(vk, flags);
}
void RemoteInput::typeUTF16(const char16_t* units, int count) {
  if (units == nullptr || count <= 0) return;
  if (injector_) injector_->typeUTF16(units, count);
}
void RemoteInput::toggleInputSource() {
  if (injector_) injector_->toggleInputSource();
}
int RemoteInput::currentInputSourceIsKorean() { return injector_ ? injector_->currentInputSourceIsKorean() : -1; }

bool RemoteInput::setModifier(std::string_view code, bool down) {
  const uint64_t bit = modifierBit(code);
  if (bit == 0) return false;
  uint64_t old = heldMods_.load();
  while (!heldMods_.compare_exchange_weak(old, down ? (old | bit) : (old & ~bit))) {
  }
  return true;
}

uint64_t RemoteInput::heldMods() const { return heldMods_.load(); }

uint64_t RemoteInput::keyFlags(bool shift, bool ctrl, bool alt) const {
  uint64_t f = heldMods_.load();
  if (shift) f |= kFlagShift;
  if (ctrl) f |= kFlagControl;
  if (alt) f |= kFlagOption;
  return f;
}

void RemoteInput::keyDownCode(std::string_view code, bool shift, bool ctrl, bool alt) {
  int vk = vkForCode(code);
  if (vk < 0) return;
  keyDown(vk, keyFlags(shift, ctrl, alt));
}

void RemoteInput::keyUpCode(std::string_view code, bool shift, bool ctrl, bool alt) {
  int vk = vkForCode(code);
  if (vk < 0) return;
  keyUp(vk, keyFlags(shift, ctrl, alt));
}

void RemoteInput::tapKey(int vk) {
  const uint64_t flags = heldMods_.load();
  keyDown(vk, flags);
  keyUp(vk, flags);
}

void RemoteInput::typeText(std::string_view utf8) {
  if (utf8.empty()) return;
  const std::u16string units = toUTF16(utf8);
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u == 10 || u == 13) {
      tapKey(kVKReturn);
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
      typeUTF16(&units[i], 2);
      ++i;
    } else {
      typeUTF16(&units[i], 1);
    }
  }
}

int RemoteInput::nextClickStateAt(double x, double y, int btn, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(clickMu_);
  if (btn == lastBtn_ && now - lastTime_ < kDoubleClickInterval && std::abs(x - lastX_) < kDoubleClickDistance &&
      std::abs(y - lastY_) < kDoubleClickDistance) {
    ++clickState_;
  } else {
    clickState_ = 1;
  }
  lastBtn_ = btn;
  lastTime_ = now;
  lastX_ = x;
  lastY_ = y;
  return clickState_;
}

int RemoteInput::nextClickState(double x, double y, int btn) {
  return nextClickStateAt(x, y, btn, std::chrono::steady_clock::now());
}

int RemoteInput::peekClickState() {
  std::lock_guard lock(clickMu_);
  return clickState_;
}

void RemoteInput::pressButton(double x, double y, int btn) { mouseDown(x, y, btn, nextClickState(x, y, btn)); }

void RemoteInput::releaseButton(double x, double y, int btn) { mouseUp(x, y, btn, peekClickState()); }

}  // namespace vormel::input
