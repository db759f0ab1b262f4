// The back end "auto" picks from the session it runs in, and the reason it logs.
#include <gtest/gtest.h>

#include "platform/backend_choice.h"

namespace vormel::platform {
namespace {

TEST(BackendChoice, FollowsTheSession) {
  struct Case {
    SessionFacts facts;
    const char* name;
    const char* reasonHas;
  } cases[] = {
      {{"wayland", "wayland-0", ":0", true}, "gnome", "XDG_SESSION_TYPE=wayland"},
      {{"", "wayland-0", "", true}, "gnome", "WAYLAND_DISPLAY=wayland-0"},
      {{"tty", "", "", true}, "gnome", "no X display"},
      // An X11 session of GNOME: Mutter offers its remote desktop there too,
      // but the X display shows everything, as it always has.
      {{"x11", "", ":0", true}, "x11", "an X display is open"},
      {{"wayland", "wayland-0", ":0", false}, "x11", "XWayland"},
      {{"", "wayland-1", "", false}, "x11", "without GNOME's remote desktop or a screen-cast portal"},
      {{"x11", "", ":0", false}, "x11", "an X display is open"},
      {{"", "", "", false}, "x11", "an X display is open"},
      // Other Wayland desktops: the portal where one answers; Mutter first.
      {{"wayland", "wayland-1", ":0", false, true}, "portal", "XDG_SESSION_TYPE=wayland"},
      {{"", "wayland-1", "", false, true}, "portal", "org.freedesktop.portal.ScreenCast"},
      {{"wayland", "wayland-0", ":0", true, true}, "gnome", "org.gnome.Mutter.RemoteDesktop"},
      {{"x11", "", ":0", false, true}, "x11", "an X display is open"},
  };
  for (const auto& c : cases) {
    const auto got = chooseBackend(c.facts);
    EXPECT_EQ(got.name, c.name) << c.facts.sessionType << " " << c.facts.waylandDisplay << " " << c.facts.mutterOnBus;
    EXPECT_NE(got.reason.find(c.reasonHas), std::string::npos) << got.reason;
  }
}

}  // namespace
}  // namespace vormel::platform
