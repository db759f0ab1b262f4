// Process-wide Xlib set-up shared by the X11 back ends (capture, input,
// pasteboard), the error trap every X11 back end uses to learn whether its
// requests failed, and the screen's monitors they agree on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;  // NOLINT: Xlib's own name for the connection

namespace vormel::x11 {

// Makes Xlib thread-safe and installs the process-wide error handlers: X
// protocol errors go to the innermost ErrorTrap of the connection they came
// from and are otherwise dropped (a window that vanishes between two
// requests is normal); a broken connection is logged and marked lost.
// Idempotent; called before the first connection is opened.
void initXlib();

// Opens a connection to name (empty: $DISPLAY); null when it fails. Close it
// with closeDisplay, which also forgets the connection's error state.
//
// Losing the server (it exits, crashes or drops the client) does not end the
// process, as it would with Xlib's defaults: the connection is marked lost,
// its calls return failure from then on, and its owner is expected to notice
// through connectionLost() within a few requests, stop using it and close
// it (closeDisplay then closes only its socket: Xlib cannot free a
// connection it lost without waiting for ever). (After the loss Xlib queues requests without sending them; after some
// hundreds it fails them in ways that crash, so owners check at least once
// per unit of work: a tick, an injected event, an enumeration step.)
::Display* openDisplay(const std::string& name);
void closeDisplay(::Display* dpy);
bool connectionLost(::Display* dpy);

// Records the X protocol errors of one connection caused by the requests
// sent while the trap exists (older errors that arrive late are not its
// business), whatever thread reads them. Errors of other connections never
// reach it. Traps nest: an error goes to the innermost trap of its
// connection only, so an inner scope's expected failure does not show in the
// outer one. A trap lives on one thread's stack and must be destroyed in
// reverse order of creation for its connection.
class ErrorTrap {
 public:
  explicit ErrorTrap(::Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has answered every request sent so far (XSync),
  // then returns the code of the first error caught, 0 when none.
  int sync();
  // The first error caught so far, without a round trip.
  int error() const;

 private:
  friend struct TrapAccess;
  ::Display* const dpy_;
  const unsigned long firstSerial_;  // serial of the first request this trap covers
  int code_ = 0;                     // under the registry's mutex
};

// A monitor of the screen as XRandR lists it. The ID is the monitor's first
// output, or its name atom when it has none: the display ID of capture.
struct Monitor {
  uint32_t id = 0;
  int x = 0, y = 0, w = 0, h = 0;
  std::string name;  // the XRandR monitor's name (its output's, "DP-1"); may be empty
};
// The connection's monitors; the whole screen (ID 1) when the server lists
// none.
std::vector<Monitor> monitors(::Display* dpy);

}  // namespace vormel::x11
