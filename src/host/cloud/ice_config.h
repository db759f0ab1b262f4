// The TURN configuration a relay hands out at registration, and how a
// session asks for the latest one. Light on purpose: sessions and the WebRTC
// transport include it without Cloud Connect's own header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vormel::host {

struct ICEConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// The relay's TURN configuration at the moment of the call: null before the
// first registration, after one that carried none, and where no Cloud
// Connect runs (an empty source counts as one that returns null). Called
// from session threads; the composition root binds it to its CloudConnect.
using ICESource = std::function<std::shared_ptr<const ICEConfig>()>;

}  // namespace vormel::host
