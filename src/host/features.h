// The features of a session, in the order they start. Each owns its
// per-session state (kept on the Session) and has start and stop hooks;
// teardown stops them in reverse order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vormel::host {

class Session;

struct SessionFeature {
  std::string name;
  // Runs once the session is live and its writer runs; may send messages.
  std::function<void(const std::shared_ptr<Session>&)> start;
  // Runs after the reader has ended; must not wait for the writer.
  std::function<void(Session&)> stop;
};

const std::vector<SessionFeature>& sessionFeatures();

}  // namespace vormel::host
