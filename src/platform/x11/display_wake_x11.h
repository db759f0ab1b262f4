// Keeps an X display awake while it is captured: suspends the screen saver
// (timeout 0) and DPMS, forces the monitor on and resets the idle timer as
// user activity. The release restores the screen saver settings and DPMS as
// they were; it acts once, however often it is called.
//
// The settings are the X server's, so they outlive the process that changed
// them. To undo a hold whose holder died, the settings in force before it
// are written to a small file in the state directory before anything
// changes ("display-wake-<display>", one per display), and the file is
// removed when the hold is released. restoreDisplayWake() puts a leftover
// file's settings back; the X11 back end runs it when it starts, and every
// new hold does so first. Holds on one display within the process nest: the
// first takes it, the last release restores it.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace vormel::x11 {

// display: empty for $DISPLAY; stateDir: empty for the log directory.
Result<std::function<void()>> keepDisplayAwake(const std::string& display = "",
                                               const std::string& stateDir = "");

// Restores the settings a hold that was never released left on display;
// true when there was such a hold.
bool restoreDisplayWake(const std::string& display = "", const std::string& stateDir = "");

}  // namespace vormel::x11
