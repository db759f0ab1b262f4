// What the Wayland injectors (GNOME's remote-desktop session and the desktop
// portal's) send alike: evdev codes of buttons and modifier keys, the
// modifier flags they stand for, and the wheel's units.
#pragma once

#include <cstdint>

#include "input/input.h"

namespace vormel::platform::wayland::evdev {

// linux/input-event-codes.h
inline constexpr int kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112, kBtnSide = 0x113, kBtnExtra = 0x114;
inline constexpr int kKeyLeftShift = 42, kKeyLeftCtrl = 29, kKeyLeftAlt = 56, kKeyLeftMeta = 125, kKeyV = 47;

// The vertical axis of NotifyPointerAxisDiscrete.
inline constexpr uint32_t kAxisVertical = 0;
// The wheel message's units per line (input::wheelValue) and Wayland's
// scroll units per line.
inline constexpr double kDeltaPerLine = 40;
inline constexpr double kAxisPerLine = 10;
inline constexpr int kMaxLines = 100;  // as the X11 injector caps a wheel message

// A modifier flag and the key pressed for it.
struct FlagKey {
  uint64_t flag;
  int code;
};
inline constexpr FlagKey kFlagKeys[] = {{input::kFlagShift, kKeyLeftShift},
                                        {input::kFlagControl, kKeyLeftCtrl},
                                        {input::kFlagOption, kKeyLeftAlt},
                                        {input::kFlagCommand, kKeyLeftMeta}};

// The flag a modifier key's own evdev code stands for (left or right), or 0.
constexpr uint64_t flagOfCode(int code) {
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

// The evdev code of the viewer's button 0..4 (left, middle, right, back,
// forward), or 0 for another.
constexpr int buttonCode(int btn) {
  constexpr int kButtons[] = {kBtnLeft, kBtnMiddle, kBtnRight, kBtnSide, kBtnExtra};
  return btn >= 0 && btn <= 4 ? kButtons[btn] : 0;
}

}  // namespace vormel::platform::wayland::evdev
