// The X11 pasteboard: the CLIPBOARD selection, owned and read by a
// connection and a hidden window of our own, on one thread.
//
// Every Xlib call happens on the event thread: operations are queued to it
// and the caller waits for the answer, so a read (which must keep answering
// other clients while it waits for the owner) never races a write. Text is
// offered and read as UTF8_STRING (STRING and text/plain as fallbacks),
// images as image/png, copied files as text/uri-list; large values move in
// INCR steps both ways. The change count advances on every XFixes
// selection-owner notification caused by another client and on each of our
// own writes (before the write returns). Region grabs use XGetImage on the
// root window at the display's origin (its XRandR monitor, x11_util.h). A
// paste into a terminal offers the text as PRIMARY too and asks for
// Shift+Insert; elsewhere Control+V.
//
// When the X server goes away, reads come back empty and writes are dropped;
// the event thread connects again every second and, once it is back, starts
// with an empty selection (the change count advances).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "input/pasteboard.h"

namespace vormel::input {

class X11Pasteboard final : public Pasteboard {
 public:
  // Fails when the display cannot be opened or lacks XFIXES.
  static Result<std::shared_ptr<X11Pasteboard>> create(const std::string& display = "");
  ~X11Pasteboard() override;

  uint32_t pbSequence() override;
  std::string pbReadText() override;
  void pbWriteText(const std::string& text) override;
  std::vector<std::string> pbReadFiles() override;
  std::vector<uint8_t> pbReadImage() override;
  bool pbWriteImage(std::span<const uint8_t> png) override;
  void pbWriteContent(const std::string& text, std::span<const uint8_t> png) override;
  std::vector<uint8_t> pbCaptureRegion(uint32_t displayID, int x, int y, int w, int h) override;
  PasteKeystroke pbPreparePaste() override;

  struct Impl;  // the connection and everything the event thread owns

 private:
  explicit X11Pasteboard(std::unique_ptr<Impl> impl);
  // Runs fn on the event thread and waits for it; false when the thread ended.
  bool call(std::function<void()> fn);

  std::unique_ptr<Impl> impl_;
  std::mutex jobsMu_;
  std::deque<std::function<void()>> jobs_;  // under jobsMu_
  bool ended_ = false;                      // under jobsMu_
  std::jthread thread_;
};

}  // namespace vormel::input
