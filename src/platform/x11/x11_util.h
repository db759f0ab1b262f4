// Process-wide Xlib set-up shared by the X11 back ends (capture, input).
#pragma once

#include <string>

typedef struct _XDisplay Display;  // NOLINT: Xlib's own name for the connection

namespace vormel::x11 {

// Makes Xlib thread-safe and installs an error handler that records errors
// instead of ending the process (a window that vanishes between two requests
// is normal). Idempotent; called before the first connection is opened.
void initXlib();

// Opens a connection to name (empty: $DISPLAY); null when it fails.
::Display* openDisplay(const std::string& name);

// The code of the last X protocol error seen on any connection, and a reset.
int lastError();
void clearError();

}  // namespace vormel::x11
