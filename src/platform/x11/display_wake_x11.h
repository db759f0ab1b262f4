// Keeps an X display awake while it is captured: suspends the screen saver
// (timeout 0) and DPMS, forces the monitor on and resets the idle timer as
// user activity. The release restores the screen saver settings and DPMS as
// they were; it acts once, however often it is called.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace vormel::x11 {

Result<std::function<void()>> keepDisplayAwake(const std::string& display = "");

}  // namespace vormel::x11
