// Bulk lanes on the transfer route: a transfer connection whose first
// message is a lane greeting is handed over here and served to its end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/bulk/conn.h"
#include "server/bulk/frame.h"

namespace vormel::server {

class SecureChannel;

// Largest WebSocket message a connection accepts once it is known to be a
// lane (one chunk frame of the largest chunk size plus its header).
inline constexpr size_t kLaneReadLimit = 8392733;

// The engine's view of a lane: whole messages over the secure channel
// (written as binary messages); Close closes the network connection once,
// from any thread. Used by the host and by the command-line client.
std::shared_ptr<bulk::Conn> newBulkConn(std::unique_ptr<SecureChannel> sc);

// The host's only message on a refused lane; a write error is ignored.
void refuseLane(bulk::Conn& conn, const std::string& jobID, std::string_view reason);

// Runs the lane on the calling thread until it ends, then closes sc.
void serveBulkLane(std::unique_ptr<SecureChannel> sc, const bulk::LaneHello& hello);

}  // namespace vormel::server
