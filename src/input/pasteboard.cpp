#include <algorithm>
#include <atomic>
#include <mutex>

#include "input/clipboard.h"
#include "input/input.h"
#include "input/pasteboard.h"

namespace vormel::input {
namespace {

std::mutex boardMu;
std::shared_ptr<Pasteboard> gBoard;  // under boardMu

// Virtual keys of the paste keystroke.
constexpr int kVKControl = 59;
constexpr int kVKV = 9;
constexpr int kVKShift = 56;
constexpr int kVKInsert = 114;  // the Help key's position, Insert on PC keyboards

}  // namespace

void installPasteboard(std::shared_ptr<Pasteboard> board) {
  std::lock_guard lock(boardMu);
  gBoard = std::move(board);
}

std::shared_ptr<Pasteboard> pasteboard() {
  std::lock_guard lock(boardMu);
  return gBoard;
}

void postPasteKeystroke() {
  inKeyDown(kVKControl, kFlagControl);
  inKeyDown(kVKV, kFlagControl);
  inKeyUp(kVKV, kFlagControl);
  inKeyUp(kVKControl, 0);
}

void postTerminalPasteKeystroke() {
  inKeyDown(kVKShift, kFlagShift);
  inKeyDown(kVKInsert, kFlagShift);
  inKeyUp(kVKInsert, kFlagShift);
  inKeyUp(kVKShift, 0);
}

}  // namespace vormel::input
