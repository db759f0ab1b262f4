// The GNOME pasteboard: the clipboard of a Mutter remote-desktop session
// (EnableClipboard, SetSelection, SelectionRead, SelectionWrite and the
// session's SelectionOwnerChanged and SelectionTransfer signals).
//
// Text is offered as text/plain;charset=utf-8 (with text/plain, UTF8_STRING,
// STRING and TEXT for older programs) and read in that order of preference;
// images as image/png; copied files are read from text/uri-list (file: URIs,
// percent-decoded). Reads wait at most 3 s for the owner and take at most
// 64 MiB, as on X11; larger or late values read as empty. The change count
// advances on every change of owner Mutter reports for another program and
// on each of our own writes (before the write returns).
//
// Typing by paste (PasteTypist): the characters go onto the clipboard, the
// paste keystroke follows, and once the focused program has read them (two
// reads answered, as Mutter's clipboard manager reads every new owner's text
// too; or after 3 s) the clipboard gets back what it held: our own content as it was,
// or the text and image another program offered, read before and offered
// again by us. The change count does not move for it, so the viewer's
// clipboard never sees the characters typed this way.
//
// Mutter makes its remote-desktop session anew when the monitors change
// (MutterSession::generation()): the next operation enables the new
// session's clipboard, which starts empty (the change count advances).
//
// Threads: every method may be called from any thread. The session's bus
// thread runs the signal handlers, which only note the owner and queue
// transfers; a thread of this object (the transfer thread) answers each
// SelectionTransfer by writing our content into the descriptor Mutter hands
// out (at most 10 s for a reader). The state is under mu_, never held across
// a call to the session (whose bus lock the handlers run under: the lock
// order is the session's bus lock before mu_). Pastes are one at a time
// (typeMu_).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "input/pasteboard.h"
#include "platform/wayland/input_wayland.h"

struct sd_bus_message;  // sd-bus's own type, opaque here

namespace vormel::platform::wayland {

class MutterSession;

class MutterPasteboard final : public input::Pasteboard, public PasteTypist {
 public:
  // Enables the session's clipboard; fails when Mutter refuses.
  static Result<std::shared_ptr<MutterPasteboard>> create(std::shared_ptr<MutterSession> session);
  ~MutterPasteboard() override;
  MutterPasteboard(const MutterPasteboard&) = delete;
  MutterPasteboard& operator=(const MutterPasteboard&) = delete;

  uint32_t pbSequence() override;
  std::string pbReadText() override;
  void pbWriteText(const std::string& text) override;
  std::vector<std::string> pbReadFiles() override;
  std::vector<uint8_t> pbReadImage() override;
  bool pbWriteImage(std::span<const uint8_t> png) override;
  void pbWriteContent(const std::string& text, std::span<const uint8_t> png) override;
  // Region grabs come from the capture on Wayland: none here.
  std::vector<uint8_t> pbCaptureRegion(uint32_t displayID, int x, int y, int w, int h) override;
  input::PasteKeystroke pbPreparePaste() override;

  void typeByPaste(const std::string& utf8, const std::function<void()>& pressPaste) override;

  // The paths of a text/uri-list's file: URIs, in order.
  static std::vector<std::string> filesOfURIList(std::string_view list);

 private:
  struct Content {
    bool offered = false;  // we own the selection with this content
    std::string text;      // offered when not empty, or when there is no image
    std::vector<uint8_t> png;
    bool pasting = false;  // text being typed by paste
  };
  struct Transfer {
    std::string mime;
    uint32_t serial = 0;
    std::shared_ptr<const Content> content;  // what was on offer when Mutter asked; null: nothing of ours
  };

  explicit MutterPasteboard(std::shared_ptr<MutterSession> session);
  Status enable();                              // EnableClipboard on the session of now
  void ensureEnabled();                         // again after the session was made anew
  void onOwnerChanged(sd_bus_message* signal);  // bus thread
  void onTransfer(sd_bus_message* signal);      // bus thread
  void serveTransfers(std::stop_token stop);    // transfer thread
  void serve(const Transfer& t);
  Status offer(const Content& c);               // SetSelection with c's types
  std::vector<uint8_t> read(const std::string& mime);
  std::string readTextOf(const std::vector<std::string>& mimes);

  const std::shared_ptr<MutterSession> session_;
  std::atomic<uint64_t> enabledGeneration_{0};  // the session generation whose clipboard we enabled
  std::mutex typeMu_;  // one paste-typing at a time; before mu_

  std::mutex mu_;
  std::condition_variable_any changed_;  // a transfer queued or served
  Content content_;                      // under mu_
  std::vector<std::string> ownerMimes_;  // another program's types; under mu_
  uint32_t seq_ = 0;                     // under mu_
  uint64_t pastesServed_ = 0;            // transfers of text typed by paste answered; under mu_
  std::deque<Transfer> transfers_;       // under mu_
  // Our last few SetSelection calls: the cookie of Mutter's reply and what
  // it offered, oldest first; under mu_.
  std::vector<std::pair<uint64_t, std::shared_ptr<const Content>>> offers_;
  std::jthread thread_;                  // last: stopped and joined first
};

}  // namespace vormel::platform::wayland
