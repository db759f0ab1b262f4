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

struct HostContext;

// Listens on addr, logs the start-up lines and serves the routes with what
// `host` gives (it must outlive the call) until stop is requested or serving
// fails. `listened`, when set, is told once, before serving, the port bound
// or why the listener could not be opened, so that a caller can give up at
// once on a busy port.
Status start(const HostContext& host, const std::string& addr, std::stop_token stop,
             const std::function<void(const Result<int>&)>& listened = {});

}  // namespace vormel::host
