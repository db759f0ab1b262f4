#include "input/input.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace vormel::input {
namespace {

std::mutex injectorMu;
std::shared_ptr<Injector> gInjector;  // under injectorMu

std::atomic<uint64_t> gHeldMods{0};

struct ClickState {
  std::mutex clickMu;
  int lastBtn = 0;
  std::chrono::steady_clock::time_point lastTime{};
  double lastX = 0, lastY = 0;
  int clickState = 0;
};
ClickState& clicks() {
  static ClickState c;
  return c;
}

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

uint64_t keyFlags(bool shift, bool ctrl, bool alt) {
  uint64_t f = gHeldMods.load();
  if (shift) f |= kFlagShift;
  if (ctrl) f |= kFlagControl;
  if (alt) f |= kFlagOption;
  return f;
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

void installInjector(std::shared_ptr<Injector> injector) {
  std::lock_guard lock(injectorMu);
  gInjector = std::move(injector);
}

std::shared_ptr<Injector> injector() {
  std::lock_guard lock(injectorMu);
  return gInjector;
}

void inMouseMove(double x, double y) {
  if (auto i = injector()) i->mouseMove(x, y);
}
void inMouseMoveDelta(double dx, double dy) {
  if (auto i = injector()) i->mouseMoveDelta(dx, dy);
}
void inMouseDown(double x, double y, int btn, int clickState) {
  if (auto i = injector()) i->mouseButton(btn, true, clickState, x, y);
}
void inMouseUp(double x, double y, int btn, int clickState) {
  if (auto i = injector()) i->mouseButton(btn, false, clickState, x, y);
}
void inClick(int btn) {
  if (auto i = injector()) i->click(btn);
}
int wheelValue(double dy) {
  double q = dy / 40;
  if (!std::isfinite(q)) q = 0;
  q = std::clamp(q, -1e6, 1e6);
  auto n = static_cast<int>(std::trunc(q));
  if (n == 0 && dy != 0 && !std::isnan(dy)) n = dy > 0 ? 1 : -1;
  return -n;
}
void inWheel(double dy) {
  if (auto i = injector()) i->wheel(wheelValue(dy));
}
void inKeyDown(int vk, uint64_t flags) {
  if (auto i = injector()) i->keyDown(vk, flags);
}
void inKeyUp(int vk, uint64_t flags) {
  if (auto i = injector()) i->keyUp(vk, flags);
}
void inTypeUTF16(const char16_t* units, int count) {
  if (units == nullptr || count <= 0) return;
  if (auto i = injector()) i->typeUTF16(units, count);
}
void inToggleInputSource() {
  if (auto i = injector()) i->toggleInputSource();
}
int inCurrentInputSourceIsKorean() {
  auto i = injector();
  return i ? i->currentInputSourceIsKorean() : -1;
}

bool setModifier(std::string_view code, bool down) {
  const uint64_t bit = modifierBit(code);
  if (bit == 0) return false;
  uint64_t old = gHeldMods.load();
  while (!gHeldMods.compare_exchange_weak(old, down ? (old | bit) : (old & ~bit))) {
  }
  return true;
}

uint64_t heldMods() { return gHeldMods.load(); }

void keyDownCode(std::string_view code, bool shift, bool ctrl, bool alt) {
  int vk = vkForCode(code);
  if (vk < 0) return;
  inKeyDown(vk, keyFlags(shift, ctrl, alt));
}

void keyUpCode(std::string_view code, bool shift, bool ctrl, bool alt) {
  int vk = vkForCode(code);
  if (vk < 0) return;
  inKeyUp(vk, keyFlags(shift, ctrl, alt));
}

void tapKey(int vk) {
  const uint64_t flags = gHeldMods.load();
  inKeyDown(vk, flags);
  inKeyUp(vk, flags);
}

void typeText(std::string_view utf8) {
  if (utf8.empty()) return;
  const std::u16string units = toUTF16(utf8);
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u == 10 || u == 13) {
      tapKey(kVKReturn);
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
      inTypeUTF16(&units[i], 2);
      ++i;
    } else {
      inTypeUTF16(&units[i], 1);
    }
  }
}

int nextClickStateAt(double x, double y, int btn, std::chrono::steady_clock::time_point now) {
  ClickState& c = clicks();
  std::lock_guard lock(c.clickMu);
  if (btn == c.lastBtn && now - c.lastTime < kDoubleClickInterval &&
      std::abs(x - c.lastX) < kDoubleClickDistance && std::abs(y - c.lastY) < kDoubleClickDistance) {
    ++c.clickState;
  } else {
    c.clickState = 1;
  }
  c.lastBtn = btn;
  c.lastTime = now;
  c.lastX = x;
  c.lastY = y;
  return c.clickState;
}

int nextClickState(double x, double y, int btn) {
  return nextClickStateAt(x, y, btn, std::chrono::steady_clock::now());
}

int peekClickState() {
  ClickState& c = clicks();
  std::lock_guard lock(c.clickMu);
  return c.clickState;
}

void md(double x, double y, int btn) { inMouseDown(x, y, btn, nextClickState(x, y, btn)); }

void mu(double x, double y, int btn) { inMouseUp(x, y, btn, peekClickState()); }

void resetStateForTests() {
  gHeldMods.store(0);
  ClickState& c = clicks();
  std::lock_guard lock(c.clickMu);
  c.lastBtn = 0;
  c.lastTime = {};
  c.lastX = c.lastY = 0;
  c.clickState = 0;
}

}  // namespace vormel::input
