// The worker's listener: the web client's files and the two WebSocket
// routes of the product, "/ws" (sessions) and "/ws/transfer" (transfer
// chunks and bulk lanes).
#pragma once

#include <stop_token>
#include <string>

#include "base/error.h"
#include "net/web_assets.h"

namespace vormel::host {

// Listens on addr, logs the start-up lines and serves the routes until stop
// is requested or serving fails.
Status start(const std::string& addr, std::stop_token stop);

// The web root the worker publishes (compiled-in files); null serves "web".
void setWebFS(const net::EmbeddedFile* files);

}  // namespace vormel::host
