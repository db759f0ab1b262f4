// Which desktop back end the host serves when it is told "auto": decided from
// the session it runs in, with the reason the log gives.
#pragma once

#include <string>

namespace vormel::platform {

// What the host finds out about its session before it opens anything.
struct SessionFacts {
  std::string sessionType;     // XDG_SESSION_TYPE ("wayland", "x11", "tty", "")
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string xDisplay;        // DISPLAY
  bool mutterOnBus = false;    // org.gnome.Mutter.RemoteDesktop has an owner on the session bus
  bool portalOnBus = false;    // a screen-cast desktop portal answers there (asked only in Wayland sessions without Mutter)
};

struct BackendChoice {
  std::string name;    // "gnome", "portal", or "x11" (which falls back to "synthetic" when no display opens)
  std::string reason;  // for the log line "capture back end: NAME (REASON)"
};

// GNOME's remote desktop wherever Mutter offers it on the session bus (a
// Wayland session above all); in another Wayland session the desktop portal
// where one answers (KDE, wlroots); else X11. A Wayland session with neither
// is named in the reason: there the X display is XWayland's, which shows only
// X programs.
BackendChoice chooseBackend(const SessionFacts& facts);

// The facts of this process's environment (the bus asked when Wayland is
// built in).
SessionFacts sessionFacts();

}  // namespace vormel::platform
