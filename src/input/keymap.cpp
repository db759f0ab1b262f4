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

// Virtual key code -> evdev code, beside the X11 injector's keysym table
// (PrintScreen, ScrollLock and Pause share F13 to F15's virtual keys and are
// sent as the PC keys, as there).
const std::unordered_map<int, int>& vkToEvdev() {
  static const std::unordered_map<int, int> map = {
      // Letters: KEY_A 30 ... as on the PC keyboard's rows.
      {0, 30}, {11, 48}, {8, 46}, {2, 32}, {14, 18}, {3, 33}, {5, 34}, {4, 35}, {34, 23},
      {38, 36}, {40, 37}, {37, 38}, {46, 50}, {45, 49}, {31, 24}, {35, 25}, {12, 16},
      {15, 19}, {1, 31}, {17, 20}, {32, 22}, {9, 47}, {13, 17}, {7, 45}, {16, 21}, {6, 44},
      // Digits: KEY_1 2 ... KEY_0 11.
      {18, 2}, {19, 3}, {20, 4}, {21, 5}, {23, 6}, {22, 7}, {26, 8}, {28, 9}, {25, 10}, {29, 11},
      // F1 59 ... F10 68, F11 87, F12 88, F16 186 ... F20 190; F13 (PrintScreen) KEY_SYSRQ 99,
      // F14 (ScrollLock) 70, F15 (Pause) 119.
      {122, 59}, {120, 60}, {99, 61}, {118, 62}, {96, 63}, {97, 64}, {98, 65}, {100, 66},
      {101, 67}, {109, 68}, {103, 87}, {111, 88}, {105, 99}, {107, 70}, {113, 119}, {106, 186},
      {64, 187}, {79, 188}, {80, 189}, {90, 190},
      // Editing and navigation: BACKSPACE 14, TAB 15, ENTER 28, ESC 1, DELETE 111, INSERT 110,
      // HOME 102, END 107, PAGEUP 104, PAGEDOWN 109, UP 103, DOWN 108, LEFT 105, RIGHT 106,
      // SPACE 57, CAPSLOCK 58.
      {51, 14}, {48, 15}, {36, 28}, {53, 1}, {117, 111}, {114, 110}, {115, 102}, {119, 107},
      {116, 104}, {121, 109}, {126, 103}, {125, 108}, {123, 105}, {124, 106}, {49, 57}, {57, 58},
      // Punctuation: MINUS 12, EQUAL 13, LEFTBRACE 26, RIGHTBRACE 27, BACKSLASH 43,
      // SEMICOLON 39, APOSTROPHE 40, GRAVE 41, COMMA 51, DOT 52, SLASH 53, 102ND 86.
      {27, 12}, {24, 13}, {33, 26}, {30, 27}, {42, 43}, {41, 39}, {39, 40}, {50, 41}, {43, 51},
      {47, 52}, {44, 53}, {10, 86},
      // Modifiers: LEFTSHIFT 42, RIGHTSHIFT 54, LEFTCTRL 29, RIGHTCTRL 97, LEFTALT 56,
      // RIGHTALT 100, LEFTMETA 125, RIGHTMETA 126.
      {56, 42}, {60, 54}, {59, 29}, {62, 97}, {58, 56}, {61, 100}, {55, 125}, {54, 126},
      // Keypad: NUMLOCK 69, KPSLASH 98, KPASTERISK 55, KPMINUS 74, KPPLUS 78, KPENTER 96,
      // KPDOT 83, KPEQUAL 117, KP0 82, KP1 79 ... KP9 73.
      {71, 69}, {75, 98}, {67, 55}, {78, 74}, {69, 78}, {76, 96}, {65, 83}, {81, 117},
      {82, 82}, {83, 79}, {84, 80}, {85, 81}, {86, 75}, {87, 76}, {88, 77}, {89, 71}, {91, 72},
      {92, 73},
  };
  return map;
}

}  // namespace

int evdevCodeForVK(int vk) {
  const auto& map = vkToEvdev();
  auto it = map.find(vk);
  return it == map.end() ? -1 : it->second;
}

int vkForCode(std::string_view code) {
  const auto& map = jsCodeToVK();
  auto it = map.find(code);
  return it == map.end() ? -1 : it->second;
}

size_t keyMapSize() { return jsCodeToVK().size(); }

}  // namespace vormel::input
