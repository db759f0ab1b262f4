// A GNOME desktop through Mutter's own D-Bus interfaces: one object per
// desktop, holding a connection of its own to the session bus, an
// org.gnome.Mutter.RemoteDesktop session and the ScreenCast session linked to
// it ("remote-desktop-session-id"), with one stream per monitor
// (RecordMonitor). Monitors, their names and geometry come from
// org.gnome.Mutter.DisplayConfig (GetCurrentState), and follow its
// MonitorsChanged signal: a monitor that appears gets a stream of its own,
// one that goes away loses its stream. Mutter ties both sessions to the
// connection that made them, so every call on them goes through this object.
//
// D-Bus through sd-bus. The connection is used under one (recursive) lock:
// calls from any thread take it for the call's round trip; a thread of this
// object (the bus thread) waits on the connection and dispatches what arrives
// under the same lock. Handlers (signal handlers, the change handler) run on
// the bus thread with the lock held: they may call methods of this object
// (the lock is recursive), must be short, and must not wait for another
// thread that calls this object.
//
// Lifetime: start() returns once every stream's PipeWire node id has arrived
// (or fails and has undone itself); the destructor stops the session and
// joins the bus thread. When the monitors change (one added, removed or
// resized) the sessions are made again with a stream per monitor (see
// generation()). When Mutter closes the session (its Closed signal, or
// the bus connection breaking), closed() turns true and the change handler
// runs; the object stays usable (calls fail) until its owner drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sd_bus_message;  // sd-bus's own type, opaque here

namespace vormel::platform::wayland {

inline constexpr const char* kRemoteDesktopSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
inline constexpr const char* kScreenCastStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";

// Why a session did not start or a call failed.
inline constexpr ErrorTag kMutterUnavailableError{"mutter remote desktop unavailable"};  // no service on the bus
inline constexpr ErrorTag kMutterCallError{"mutter call failed"};
inline constexpr ErrorTag kMutterClosedError{"mutter session closed"};

// One monitor as DisplayConfig describes it (the current mode and its place
// in the logical layout).
struct MutterMonitor {
  std::string connector;  // "Meta-0", "DP-1": the stream's key
  std::string name;       // display-name, else vendor and product
  int x = 0, y = 0;       // origin of its logical monitor, in logical pixels
  int w = 0, h = 0;       // current mode, in pixels
  double scale = 1;       // of its logical monitor
  bool primary = false;
  bool operator==(const MutterMonitor&) const = default;
};

// One screen-cast stream of the session: a monitor being recorded.
struct MutterStream {
  std::string connector;
  std::string path;     // the stream's object path (NotifyPointerMotionAbsolute names it)
  uint32_t nodeId = 0;  // its PipeWire node, 0 until PipeWireStreamAdded
  int x = 0, y = 0, w = 0, h = 0;  // the stream's "Parameters" (position, size)
  bool operator==(const MutterStream&) const = default;
};

// How the cursor reaches the picture: left out, drawn in by Mutter, or sent
// as stream metadata (drawn in by the consumer).
enum class CursorMode : uint32_t { kHidden = 0, kEmbedded = 1, kMetadata = 2 };

struct MutterSessionOptions {
  std::string busAddress;  // empty: the session bus of the environment (DBUS_SESSION_BUS_ADDRESS)
  CursorMode cursor = CursorMode::kMetadata;
  // How long start() and each call wait for Mutter.
  std::chrono::milliseconds timeout{10000};
  std::function<void(std::string_view)> onLog;  // empty: the process log
};

class MutterSession {
 public:
  // Fills a method call's arguments (sd_bus_message_append and friends);
  // returns a negative errno on failure.
  using Appender = std::function<int(sd_bus_message* call)>;
  // Reads a method's reply (sd_bus_message_read and friends); a negative
  // errno fails the call. File descriptors read from it are owned by the
  // reply: dup them to keep them.
  using ReplyReader = std::function<int(sd_bus_message* reply)>;
  // Receives a signal of the remote-desktop session (SelectionOwnerChanged,
  // SelectionTransfer, ...), on the bus thread.
  using SignalHandler = std::function<void(sd_bus_message* signal)>;

  // Creates and starts the sessions and records every monitor. Fails with
  // kMutterUnavailableError when no Mutter remote desktop answers on the bus,
  // else with kMutterCallError naming the step.
  static Result<std::unique_ptr<MutterSession>> start(MutterSessionOptions options = {});
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // The remote-desktop session's object path and SessionId.
  std::string remoteDesktopPath() const;
  std::string sessionId() const;

  // Snapshots, consistent with each other at the time of the call.
  std::vector<MutterMonitor> monitors() const;
  std::vector<MutterStream> streams() const;  // those with a node id
  std::optional<MutterStream> stream(std::string_view connector) const;

  // Calls `method` of the remote-desktop session's interface and waits for
  // the reply (at most the options' timeout).
  Status call(std::string_view method, const Appender& args = {}, const ReplyReader& reply = {});
  // Sends `method` of the remote-desktop session without waiting for the
  // reply (pointer motion and keys): fails only when it could not be sent;
  // an error reply is logged.
  Status post(std::string_view method, const Appender& args = {});
  // Any method of any object of Mutter's remote-desktop or screen-cast
  // service, waiting for the reply.
  Status callOn(std::string_view destination, std::string_view path, std::string_view interface,
                std::string_view method, const Appender& args = {}, const ReplyReader& reply = {});

  // Runs handler for every signal `member` of the remote-desktop session
  // (replacing an earlier handler of that member; an empty one removes it).
  // Once this returns, the handler replaced is not running and will not run
  // again (the same for setChangeHandler).
  void setSignalHandler(std::string_view member, SignalHandler handler);
  // Runs after the monitors or streams changed (a stream added, removed or
  // resized, or its node id arrived) and when the session closed.
  void setChangeHandler(std::function<void()> handler);

  // Counts the remote-desktop sessions made: Mutter ends a session when one of
  // its monitors goes away, and this object then makes a new one on the same
  // connection (new paths, new streams), so per-session state (an enabled
  // clipboard) is set up again when this changes. 1 after start().
  uint64_t generation() const;

  bool closed() const;
  // Why it closed ("closed by the compositor", "session bus connection lost"); "" while open.
  std::string closedReason() const;

  struct Impl;

 private:
  explicit MutterSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a Mutter remote desktop answers on the bus at `busAddress` (empty:
// the environment's session bus): org.gnome.Mutter.RemoteDesktop has an owner.
bool mutterRemoteDesktopPresent(const std::string& busAddress = {});

}  // namespace vormel::platform::wayland
