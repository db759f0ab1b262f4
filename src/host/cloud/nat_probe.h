// Whether this network's NAT is symmetric (a different public port for every
// destination), which rules out the direct paths cloud sessions need: two
// STUN servers are asked, from one UDP socket, which public port they see.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vormel::host {

inline constexpr auto kStunReplyLimit = std::chrono::seconds(3);

// True when the servers (each "host:port", asked in order) saw different
// ports. The first failure ends the probe: "stun SERVER: cause".
Result<bool> probeSymmetricNAT(const std::vector<std::string>& servers,
                               std::chrono::milliseconds replyLimit = kStunReplyLimit);

// The public port `server` saw for the UDP socket fd: one Binding Request,
// one answer within replyLimit. Datagrams from other addresses, or answers to
// other requests, are ignored while the limit lasts.
Result<uint16_t> mappedPort(int fd, const std::string& server, std::chrono::milliseconds replyLimit);

}  // namespace vormel::host
