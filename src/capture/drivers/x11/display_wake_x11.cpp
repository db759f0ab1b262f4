// Our headers first: Xlib defines Status as a macro.
#include "capture/drivers/x11/display_wake_x11.h"
#include "capture/drivers/x11/x11_util.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include <memory>
#include <mutex>

#undef Status

namespace vormel::x11 {

Result<std::function<void()>> keepDisplayAwake(const std::string& display) {
  ::Display* dpy = openDisplay(display);
  if (dpy == nullptr) return fail("display activation failed (cannot open the X display)");

  struct Hold {
    ::Display* dpy;
    int timeout = 0, interval = 0, blanking = 0, exposures = 0;
    bool dpms = false;       // the server has DPMS
    bool dpmsWasOn = false;  // DPMS was enabled before the hold
    std::once_flag released;
  };
  auto hold = std::make_shared<Hold>();
  hold->dpy = dpy;
  // User activity first, then the suspension.
  XResetScreenSaver(dpy);
  XGetScreenSaver(dpy, &hold->timeout, &hold->interval, &hold->blanking, &hold->exposures);
  XSetScreenSaver(dpy, 0, hold->interval, hold->blanking, hold->exposures);
  int ev = 0, err = 0;
  if (DPMSQueryExtension(dpy, &ev, &err) && DPMSCapable(dpy)) {
    hold->dpms = true;
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(dpy, &level, &enabled);
    hold->dpmsWasOn = enabled;
    DPMSForceLevel(dpy, DPMSModeOn);
    DPMSDisable(dpy);
  }
  XSync(dpy, False);
  // The connection stays open while the hold lasts; the settings are the
  // server's, so closing it would keep them anyway.
  return std::function<void()>([hold] {
    std::call_once(hold->released, [&] {
      ::Display* d = hold->dpy;
      XSetScreenSaver(d, hold->timeout, hold->interval, hold->blanking, hold->exposures);
      if (hold->dpms && hold->dpmsWasOn) DPMSEnable(d);
      XSync(d, False);
      closeDisplay(d);
    });
  });
}

}  // namespace vormel::x11
