// The desktop portal's screen cast (and remote desktop, where the portal
// offers it): the way into a Wayland session of a compositor other than
// GNOME's (KDE, wlroots). The portal asks the desktop's user once; the
// permission it then grants comes back as a restore token, which the host
// keeps in a file beside its settings so that an unattended host is not
// asked again. A token the portal no longer knows (the user revoked it, or it
// expired) is logged plainly and the user is asked again on the desktop.
//
// Every portal call follows the Request/Response pattern: the call names a
// handle token, the portal answers at once with a request object and later
// (once the user has answered, or at once when no one is asked) with a
// Response signal on that object carrying a code (0 granted, 1 cancelled by
// the user, 2 ended otherwise) and the results.
//
// Threads: a PortalSession is used by one thread at a time, except the input
// calls, which any thread may make (a mutex guards the bus connection). It
// owns its own bus connection and runs no thread: signals are read while a
// call waits and at each later call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vormel::platform::wayland {

// No screen-cast portal answers on the session bus.
inline constexpr ErrorTag kPortalMissing{"portal missing"};
// The desktop's user, or the portal, refused (response 1 or 2).
inline constexpr ErrorTag kPortalRefused{"portal refused"};
// No response within PortalOptions::responseTimeout, or the wait was stopped.
inline constexpr ErrorTag kPortalNoAnswer{"portal no answer"};
// Input was asked for on a session that has none.
inline constexpr ErrorTag kPortalNoInput{"portal no input"};

// One picture the portal streams: a monitor (or window) as a PipeWire node.
struct PortalStream {
  uint32_t nodeId = 0;
  std::string id;  // the portal's stream id, "" when it gives none
  int x = 0, y = 0;
  int width = 0, height = 0;  // 0 when the portal gives no size
};

// The restore token, one line in a file of mode 0600 (beside vormel.ini by
// default). A missing or unreadable file is no token.
class RestoreTokenStore {
 public:
  explicit RestoreTokenStore(std::string path) : path_(std::move(path)) {}
  // appSupportDir() + "/portal-restore-token".
  static std::string defaultPath();

  const std::string& path() const { return path_; }
  std::string load() const;
  Status save(std::string_view token) const;
  void clear() const;

 private:
  std::string path_;
};

struct PortalOptions {
  // The bus to find the portal on; "" is the user's session bus.
  std::string busAddress;
  // Where the restore token is kept; "" keeps none (the user is asked at
  // every start).
  std::string tokenPath;
  // Ask for pointer and keyboard too (through RemoteDesktop when offered).
  bool wantInput = true;
  // How long a request may wait for the user's answer on the desktop.
  std::chrono::milliseconds responseTimeout{std::chrono::minutes(5)};
};

// Whether a screen-cast portal answers on the bus ("" the session bus),
// starting it when it is activatable: for the back-end choice.
bool screenCastPortalPresent(const std::string& busAddress = "");

class PortalSession {
 public:
  // Creates the session, selects every monitor, starts it and keeps the
  // granted restore token. Logs which permission it used: the saved one, or
  // the user's answer (and, when the saved one is no longer valid, says so).
  // Fails tagged kPortalMissing, kPortalRefused or kPortalNoAnswer.
  static Result<std::unique_ptr<PortalSession>> start(const PortalOptions& options, std::stop_token stop = {});
  ~PortalSession();  // closes the portal's session
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const std::vector<PortalStream>& streams() const { return streams_; }
  // True when the saved token was honoured: no one on the desktop was asked.
  // The portal does not say so itself; this is the permission store still
  // holding the token we sent.
  bool restored() const { return restored_; }
  // When the saved token was no longer valid: the plain sentence logged.
  const std::string& tokenNote() const { return tokenNote_; }

  // Whether pointer and keyboard go through this session, and, when not,
  // why, in words for the user ("input is unavailable on this desktop: ...").
  bool inputAvailable() const { return input_; }
  const std::string& inputUnavailableReason() const { return inputWhy_; }

  // A PipeWire remote holding only this session's nodes, for the stream
  // consumer (which owns the descriptor from then on).
  Result<UniqueFd> openPipeWireRemote();

  // False once the portal (or the user, from the desktop) has closed the
  // session; pictures stop then.
  bool open();

  // Input through the RemoteDesktop session; kPortalNoInput without one.
  // Coordinates are in the stream's own pixels; buttons and keys are evdev
  // codes; axis 0 is vertical, 1 horizontal.
  Status pointerMotionAbsolute(uint32_t nodeId, double x, double y);
  Status pointerMotion(double dx, double dy);
  Status pointerButton(int evdevButton, bool pressed);
  // A smooth scroll, ended at once (the portal's "finish").
  Status pointerAxis(double dx, double dy);
  Status pointerAxisDiscrete(int axis, int steps);
  Status keyboardKeycode(int evdevKey, bool pressed);
  Status keyboardKeysym(int keysym, bool pressed);

  struct Bus;  // the sd-bus connection and what waits on it (portal_session.cpp)

 private:
  PortalSession();
  Status run(const PortalOptions& options, std::stop_token stop);
  Status notify(const char* method, bool finish, const char* types, ...);

  std::unique_ptr<Bus> bus_;
  std::string sessionPath_;
  std::vector<PortalStream> streams_;
  bool restored_ = false;
  std::string tokenNote_;
  bool input_ = false;
  std::string inputWhy_;
};

}  // namespace vormel::platform::wayland
