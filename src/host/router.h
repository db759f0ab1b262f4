// The message router of a session: the one table that maps each control
// message type to the feature that handles it, its handler, and whether that
// handler runs inline on the session's reader (it returns before the next
// message is read) or starts a task of its own and returns at once. Types
// without a route are dropped without reply.
//
// Each feature lists its own types, one RouteEntry per type beside the
// handler it names (the feature's .cpp file); features.cpp hands every list
// to the router under its feature's name. A type is written once, in its
// feature's list, and no handler looks at the type again: a new type is one
// entry and its handler. A type listed twice is a programming error: the
// router's construction logs "message type TYPE routed twice" and ends the
// process.
//
// The table is built once (features.cpp) and is read-only afterwards, so
// any reader may dispatch concurrently.
//
// A route's handler sees the session as a SessionPort; the video routes
// take the session's stream (host/video/video_stream.h), which reaches the
// session through its port.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace vormel::host {

class Session;
class SessionPort;
class VideoStream;

// One decoded control message: its "type", the whole object and the bytes
// it came from (handlers that decode into their own records use the bytes).
struct Incoming {
  const std::string& type;
  nlohmann::json& obj;
  std::string_view payload;
};

enum class RunMode {
  kInline,  // runs to its end on the reader
  kTask,    // starts a task on one of the session's task groups and returns
};

// One message type in a feature's list of routes. Exactly one handler is
// set: handle for features, handleVideo for the video stream's types.
struct RouteEntry {
  std::string_view type;
  RunMode mode = RunMode::kInline;
  void (*handle)(SessionPort&, Incoming) = nullptr;
  void (*handleVideo)(VideoStream&, Incoming) = nullptr;
};

struct Route {
  std::string feature;  // "video", "input", "clipboard", "shell", ...
  RunMode mode = RunMode::kInline;
  void (*handle)(SessionPort&, Incoming) = nullptr;
  void (*handleVideo)(VideoStream&, Incoming) = nullptr;

  void run(Session& s, Incoming m) const;
};

class MessageRouter {
 public:
  // Both end the process when a type already has a route.
  void add(std::string type, Route route);
  // Every entry of a feature's list, under the feature's name.
  void add(std::string_view feature, std::span<const RouteEntry> entries);
  // The route of a type; null when the type has none.
  const Route* find(std::string_view type) const;
  // Decodes payload and runs its route; false when the message is not a JSON
  // object with a string "type" or its type has no route.
  bool dispatch(Session& s, std::string_view payload) const;

 private:
  std::unordered_map<std::string, Route> routes_;
};

// The session's routes, every feature's types.
const MessageRouter& sessionRouter();

}  // namespace vormel::host
