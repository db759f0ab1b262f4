// The features of a session, in the order they start. Each keeps its
// per-session state in a record of its own (made with the session, see
// host/session_port.h) and has start and stop hooks; teardown stops them in
// reverse order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/session_port.h"

namespace vormel::host {

class Session;

struct SessionFeature {
  std::string name;
  // Makes the feature's state record; null for a feature without one.
  FeatureStates::Factory makeState = nullptr;
  // Runs once the session is live and its writer runs; may send messages.
  // Null when the feature has nothing to start.
  std::function<void(const std::shared_ptr<Session>&)> start;
  // Runs after the reader has ended; must not wait for the writer. Null when
  // the feature has nothing to stop.
  std::function<void(Session&)> stop;
  // Runs on a live session that a newer one is taking over, before it is
  // stopped and cut off (its reader then tears it down on its own thread,
  // possibly while the newer one starts). Null when nothing is to be done.
  std::function<void(Session&)> replaced = nullptr;
  // Also runs in tools sessions (no picture, never live); its messages are
  // then the only ones such a session handles.
  bool tools = false;
};

const std::vector<SessionFeature>& sessionFeatures();
// The state factories of sessionFeatures(), in list order.
const std::vector<FeatureStates::Factory>& sessionStateFactories();

}  // namespace vormel::host
