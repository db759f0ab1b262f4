// A bulk lane over the secure channel: the engine's whole-message connection
// on a transfer WebSocket. Used by the host and by the command-line client.
#pragma once

#include <memory>

#include "bulk/conn.h"

namespace vormel::protocol {

class SecureChannel;

// Largest WebSocket message a connection accepts once it is known to be a
// lane (one chunk frame of the largest chunk size plus its header).
inline constexpr size_t kLaneReadLimit = 8392733;

// Whole messages over the secure channel (written as binary messages);
// Close closes the network connection once, from any thread.
std::shared_ptr<bulk::Conn> newBulkConn(std::unique_ptr<SecureChannel> sc);

}  // namespace vormel::protocol
