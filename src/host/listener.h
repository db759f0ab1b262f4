// The worker's listener: the web client's files and the two WebSocket
// routes of the product, "/ws" (sessions) and "/ws/transfer" (transfer
// chunks and bulk lanes), which it registers with the HTTP server with
// their read limits and log lines.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "host/cloud/ice_config.h"
#include "net/http.h"
#include "net/web_assets.h"

namespace vormel::host {

// Largest WebSocket message before the handshake has succeeded: message 1
// and control frames fit many times over.
inline constexpr size_t kPreAuthReadLimit = 4096;
// Largest message of an authenticated session: the secure channel's largest
// frame and a little more, so that the channel reports oversized frames by
// their size.
inline constexpr size_t kSessionReadLimit = 16777472 + 4096;

// Listens on addr, logs the start-up lines and serves the routes until stop
// is requested or serving fails.
Status start(const std::string& addr, std::stop_token stop);
// The same, telling `listened` (once, before serving) whether the listener
// could be opened, so that a caller can give up at once on a busy port.
// Sessions take the relay's latest TURN configuration from relayICE.
Status start(const std::string& addr, std::stop_token stop, const std::function<void(const Status&)>& listened,
             const ICESource& relayICE);

// The header deadline and the caps on unauthenticated connections the next
// start uses; tests shorten and lower them.
void setAdmissionLimits(const net::AdmissionLimits& limits);
net::AdmissionLimits admissionLimits();

// The web root the worker publishes (compiled-in files); null serves "web".
void setWebFS(const net::EmbeddedFile* files);

}  // namespace vormel::host
