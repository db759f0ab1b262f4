// Clipboard sync between the viewer and the desktop's pasteboard.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "host/router.h"

namespace vormel::host {

class SessionPort;

// Clipboard echo suppression: the hashes of the last value written from the
// viewer and of the last value pushed to it. Guarded by mu; a hash stays in
// force until replaced.
using ClipHash = std::array<uint8_t, 32>;
struct ClipEcho {
  std::mutex mu;
  ClipHash lastRecv{};  // under mu
  ClipHash lastSent{};  // under mu
  bool haveRecv = false;  // under mu
  bool haveSent = false;  // under mu
  bool shouldPush(const ClipHash& h);
  void noteReceived(const ClipHash& h);
  void noteSent(const ClipHash& h);
};
// SHA-256 over the text, one zero byte and the PNG bytes.
ClipHash clipHash(std::string_view text, std::span<const uint8_t> png);

// The clipboard feature's state in a session: the change count last seen or
// caused by this host (reader, monitor and tasks), and the echo state.
struct ClipboardState {
  std::atomic<uint32_t> lastClipSeq{0};
  ClipEcho echo;
};

// The clipboard feature's message types and their handlers.
std::span<const RouteEntry> clipboardRoutes();
// Pushes the pasteboard as a "clipboard" message; unforced, a value the
// viewer sent or was last sent is not pushed again.
void sendClipboard(SessionPort& s, bool force);
// Polls the change count every 500 ms until the write side closes or stop.
void clipboardMonitor(SessionPort& s, std::stop_token stop);
// Starts the session's clipboard monitor on its tasks.
void startClipboardMonitor(SessionPort& s);

}  // namespace vormel::host
