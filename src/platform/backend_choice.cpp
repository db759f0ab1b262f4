#include "platform/backend_choice.h"

#include <cstdlib>

#ifdef VORMEL_HAVE_WAYLAND
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/portal_session.h"
#endif

namespace vormel::platform {

BackendChoice chooseBackend(const SessionFacts& f) {
  const bool wayland = f.sessionType == "wayland" || !f.waylandDisplay.empty();
  if (f.mutterOnBus) {
    if (wayland) {
      return {"gnome", "a Wayland session (" +
                           (f.sessionType == "wayland" ? std::string("XDG_SESSION_TYPE=wayland")
                                                       : "WAYLAND_DISPLAY=" + f.waylandDisplay) +
                           ") and org.gnome.Mutter.RemoteDesktop is on the session bus"};
    }
    if (f.xDisplay.empty()) {
      return {"gnome", "no X display and org.gnome.Mutter.RemoteDesktop is on the session bus"};
    }
  }
  if (wayland && f.portalOnBus) {
    return {"portal", "a Wayland session (" +
                          (f.sessionType == "wayland" ? std::string("XDG_SESSION_TYPE=wayland")
                                                      : "WAYLAND_DISPLAY=" + f.waylandDisplay) +
                          ") without GNOME's remote desktop, and the desktop portal offers screen casting "
                          "(org.freedesktop.portal.ScreenCast)"};
  }
  if (wayland) {
    return {"x11", "a Wayland session without GNOME's remote desktop or a screen-cast portal on the session bus: "
                   "the X display is XWayland's and shows only X programs"};
  }
  return {"x11", "an X display is open"};
}

SessionFacts sessionFacts() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  SessionFacts f;
  f.sessionType = env("XDG_SESSION_TYPE");
  f.waylandDisplay = env("WAYLAND_DISPLAY");
  f.xDisplay = env("DISPLAY");
#ifdef VORMEL_HAVE_WAYLAND
  f.mutterOnBus = wayland::mutterRemoteDesktopPresent();
  // Asked only where it decides: asking may start the portal.
  if ((f.sessionType == "wayland" || !f.waylandDisplay.empty()) && !f.mutterOnBus) {
    f.portalOnBus = wayland::screenCastPortalPresent();
  }
#endif
  return f;
}

}  // namespace vormel::platform
