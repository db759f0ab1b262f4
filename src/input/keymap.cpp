#include <string>
#include <unordered_map>

#include "input/input.h"

namespace vormel::input {
namespace {

const std::unordered_map<std::string_view, int>& jsCodeToVK() {
  static const std::unordered_map<std::string_view, int> map = {
      // Letters.
      {"KeyA", 0}, {"KeyB", 11}, {"KeyC", 8}, {"KeyD", 2}, {"KeyE", 14}, {"KeyF", 3},
      {"KeyG", 5}, {"KeyH", 4}, {"KeyI", 34}, {"KeyJ", 38}, {"KeyK", 40}, {"KeyL", 37},
      {"KeyM", 46}, {"KeyN", 45}, {"KeyO", 31}, {"KeyP", 35}, {"KeyQ", 12}, {"KeyR", 15},
      {"KeyS", 1}, {"KeyT", 17}, {"KeyU", 32}, {"KeyV", 9}, {"KeyW", 13}, {"KeyX", 7},
      {"KeyY", 16}, {"KeyZ", 6},
      // Digits.
      {"Digit0", 29}, {"Digit1", 18}, {"Digit2", 19}, {"Digit3", 20}, {"Digit4", 21},
      {"Digit5", 23}, {"Digit6", 22}, {"Digit7", 26}, {"Digit8", 28}, {"Digit9", 25},
      // Function keys.
      {"F1", 122}, {"F2", 120}, {"F3", 99}, {"F4", 118}, {"F5", 96}, {"F6", 97}, {"F7", 98},
      {"F8", 100}, {"F9", 101}, {"F10", 109}, {"F11", 103}, {"F12", 111}, {"F13", 105},
      {"F14", 107}, {"F15", 113}, {"F16", 106}, {"F17", 64}, {"F18", 79}, {"F19", 80},
      {"F20", 90},
      // Editing and navigation.
      {"Backspace", 51}, {"Tab", 48}, {"Enter", 36}, {"Escape", 53}, {"Delete", 117},
      {"Insert", 114}, {"Home", 115}, {"End", 119}, {"PageUp", 116}, {"PageDown", 121},
      {"ArrowUp", 126}, {"ArrowDown", 125}, {"ArrowLeft", 123}, {"ArrowRight", 124},
      {"Space", 49}, {"CapsLock", 57},
      // PC keys without their own key, sent as F13 to F15.
      {"PrintScreen", 105}, {"ScrollLock", 107}, {"Pause", 113},
      // Punctuation.
      {"Minus", 27}, {"Equal", 24}, {"BracketLeft", 33}, {"BracketRight", 30},
      {"Backslash", 42}, {"Semicolon", 41}, {"Quote", 39}, {"Backquote", 50}, {"Comma", 43},
      {"Period", 47}, {"Slash", 44}, {"IntlBackslash", 10},
      // Modifiers.
      {"ShiftLeft", 56}, {"ShiftRight", 60}, {"ControlLeft", 59}, {"ControlRight", 62},
      {"AltLeft", 58}, {"AltRight", 61}, {"MetaLeft", 55}, {"MetaRight", 54}, {"OSLeft", 55},
      {"OSRight", 54},
      // Keypad.
      {"NumLock", 71}, {"NumpadDivide", 75}, {"NumpadMultiply", 67}, {"NumpadSubtract", 78},
      {"NumpadAdd", 69}, {"NumpadEnter", 76}, {"NumpadDecimal", 65}, {"NumpadEqual", 81},
      {"Numpad0", 82}, {"Numpad1", 83}, {"Numpad2", 84}, {"Numpad3", 85}, {"Numpad4", 86},
      {"Numpad5", 87}, {"Numpad6", 88}, {"Numpad7", 89}, {"Numpad8", 91}, {"Numpad9", 92},
  };
  return map;
}

}  // namespace

int vkForCode(std::string_view code) {
  const auto& map = jsCodeToVK();
  auto it = map.find(code);
  return it == map.end() ? -1 : it->second;
}

size_t keyMapSize() { return jsCodeToVK().size(); }

}  // namespace vormel::input
