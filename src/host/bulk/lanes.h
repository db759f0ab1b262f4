// Bulk lanes on the transfer route: a transfer connection whose first
// message is a lane greeting is handed over here and served to its end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bulk/conn.h"
#include "bulk/frame.h"
#include "protocol/secure_channel.h"

namespace vormel::host {

// The host's only message on a refused lane; a write error is ignored.
void refuseLane(bulk::Conn& conn, const std::string& jobID, std::string_view reason);

// Runs the lane on the calling thread until it ends, then closes sc.
void serveBulkLane(std::unique_ptr<protocol::SecureChannel> sc, const bulk::LaneHello& hello);

}  // namespace vormel::host
