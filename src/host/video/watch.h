// Watchers: viewers that see the live picture beside the live viewer (or
// beside an agent's tools session) without taking its place, and that act
// on nothing (no input, clipboard, uploads or transfers).
//
// A watcher dials "/ws/watch" and runs the same handshake as a viewer
// (version 2: it must prove the password there). It is then sent:
//   {"type":"watching","live":"viewer"|"agent"|"none","watchers":N}  at the start and at each change
//   {"type":"config","w","h","mode","id","codec","watch":true}       for each capture it follows
//   the capture's pictures as binary video messages, from a keyframe on
// The host encodes once: each watcher takes copies of the pictures the
// running capture delivers into a small queue of its own. A watcher that
// falls behind loses pictures (and waits for the next keyframe, asking for
// one at most once a second); it never slows the capture, the live viewer or
// the agent. At most Settings::maxWatchers() watch at a time; one more is
// told "too many watchers (at most N)" and closed.
#pragma once

#include <memory>
#include <string>

namespace vormel::net {
class MessageConn;
}  // namespace vormel::net

namespace vormel::host {

struct HostContext;

// Frames a watcher's own queue holds before it drops the oldest.
inline constexpr size_t kWatcherQueueFrames = 6;

// Serves a watcher on an upgraded connection, from handshake to teardown.
void serveWatcher(const HostContext& host, std::unique_ptr<net::MessageConn> conn);

// Tells the live viewer that an agent's tools session is acting (its input
// or a screenshot), at most once a second per tools session; the page shows
// it for a few seconds after the last notice.
class SessionPort;
void noteAgentActing(SessionPort& tools);

}  // namespace vormel::host
