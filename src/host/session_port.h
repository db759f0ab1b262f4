// What a feature sees of its session: the write path, the published capture
// geometry, the session's task group, a keep-alive handle for those tasks,
// and the feature's own per-session state.
//
// Features (input, clipboard, shell, transfer, bulk) take a SessionPort and
// never the Session: the session does not know their fields, and they do not
// know the session's. Video is the exception: the session is the stream, so
// the video code stays on Session (host/session.h).
//
// Per-feature state: each feature defines its state record in its own
// header and names it in its entry of the feature list (host/features.cpp).
// A session builds one instance of every listed record when it is created,
// before any thread of it runs, and never changes the table afterwards, so
// `state<T>()` needs no lock and a record lives exactly as long as its
// session: tasks still running during teardown never see it vanish. What a
// record holds is guarded as the record says.
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/task.h"
#include "capture/capture.h"

namespace vormel::host {

struct HostContext;

// Frame pixels to global points for the current capture; published whole,
// never changed after publication.
struct CaptureGeometry {
  bool window = false;
  capture::Display display;
  capture::Window win;
  double winScale = 0;

  struct Point {
    double x, y;
  };
  Point framePixelToGlobalPoint(double frameX, double frameY) const;
};

// The per-feature state records of one session, one per type, made once at
// construction. Read-only afterwards: any thread may look a record up.
class FeatureStates {
 public:
  // One record, type-erased; made by a feature's factory.
  struct Slot {
    std::type_index type;
    std::shared_ptr<void> state;
  };
  using Factory = Slot (*)();
  template <class T>
  static Slot make() {
    return Slot{std::type_index(typeid(T)), std::make_shared<T>()};
  }

  FeatureStates() = default;
  // Calls each factory once. Two factories of the same type are a
  // programming error (aborts, like a missing record).
  explicit FeatureStates(const std::vector<Factory>& factories);

  // The record of type T. Asking for a type no factory made is a
  // programming error, not a condition to handle: it logs
  // "session state TYPE missing: no feature of this session keeps it" and
  // aborts the process rather than return a dangling or null reference.
  template <class T>
  T& get() const {
    return *static_cast<T*>(find(std::type_index(typeid(T))));
  }
  // Null when no factory made a record of type T.
  template <class T>
  T* tryGet() const {
    return static_cast<T*>(lookup(std::type_index(typeid(T))));
  }

 private:
  void* lookup(std::type_index type) const;
  void* find(std::type_index type) const;  // aborts when missing

  std::vector<Slot> slots_;  // fixed after construction; a handful, scanned
};

class SessionPort {
 public:
  virtual ~SessionPort() = default;

  // Serialises a JSON text and queues it on the control queue; false when it
  // could not be queued within 5 seconds or the session is ending.
  virtual bool writeJSON(const nlohmann::json& value) = 0;
  // Queues an already serialised control message, with the same rules.
  virtual bool writeText(std::string text) = 0;
  // Sends {"type": "error", "msg": msg}.
  virtual void sendError(const std::string& msg) = 0;
  // Sends {"type": "action-result", "req", "ok", "message"}: okMsg when err
  // is null, else the error's message.
  virtual void writeActionResultMsg(const std::string& req, const Error* err, const std::string& okMsg) = 0;
  // One audio message (protocol/audio_header.h) to the peer: on the viewer's
  // "audio" data channel when it is open, else into the session's small
  // audio queue (the oldest message is dropped when it is full). Never
  // waits; false when the message was not taken.
  virtual bool writeAudio(std::vector<uint8_t> message) = 0;
  // The bits per second (in kbps) the session's sound takes from the link
  // while it runs; the video's bitrate leaves that much free. 0 when none.
  virtual void reserveBitrate(int kbps) { (void)kbps; }
  // True once the write side has closed: the session is ending and every
  // write fails.
  virtual bool writeClosed() const = 0;

  // The geometry of the current capture; null before the first capture.
  virtual std::shared_ptr<const CaptureGeometry> geometry() const = 0;
  // Whether the viewer came through the relay.
  virtual bool cloud() const = 0;

  // The session's task group: short tasks of message handlers and the
  // features' monitors. Stopped and joined at teardown after the features'
  // stop hooks and the close of the write side.
  virtual TaskGroup& tasks() = 0;
  // Keeps the session alive for a task or a callback that may outlive the
  // handler that made it.
  virtual std::shared_ptr<SessionPort> self() = 0;
  // What the host hands every session: desktop, services, clock, limits
  // (host/context.h). Outlives the session.
  virtual const HostContext& host() const = 0;

  // This session's record of feature state T (see FeatureStates::get).
  template <class T>
  T& state() {
    return featureStates().get<T>();
  }

 protected:
  virtual const FeatureStates& featureStates() const = 0;
};

}  // namespace vormel::host
