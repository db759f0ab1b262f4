// The platform factory: the desktop the host serves, chosen at start.
#pragma once

#include <string>

#include "base/error.h"
#include "host/desktop.h"

namespace vormel::platform {

// Makes the desktop named by `which` ("auto", "x11", "synthetic"). "auto"
// picks X11 when a display opens, else the synthetic test pattern, and logs
// which and why. Fails when the desktop asked for cannot run here.
Result<host::Desktop> createDesktop(const std::string& which);

}  // namespace vormel::platform
