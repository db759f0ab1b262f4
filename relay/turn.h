// Time-limited TURN credentials in the REST form TURN servers such as coturn
// accept with a shared secret (use-auth-secret): the user name is
// "<expiry unix time>:<host ID>" and the credential is
// Base64(HMAC-SHA1(secret, user name)). The TURN server recomputes the
// credential and refuses it once the expiry has passed, so nothing is stored.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "relay/settings.h"

namespace vormel::relay {

struct TurnCredential {
  std::string username;
  std::string credential;
};

Result<TurnCredential> turnCredential(const std::string& secret, const std::string& hostId,
                                      std::chrono::system_clock::time_point expiry);

// The "ice" object of "registered" ({"urls", "username", "credential"}),
// valid for turn.ttl from now; null when no TURN server is configured.
Result<nlohmann::json> iceFor(const TurnSettings& turn, const std::string& hostId,
                              std::chrono::system_clock::time_point now);

}  // namespace vormel::relay
