#include "server/bulk_lanes.h"

#include "common/log.h"
#include "server/secure_channel.h"

namespace vormel::server {

void serveBulkLane(std::unique_ptr<SecureChannel> sc, const bulk::LaneHello& hello) {
  // No job registry yet: every lane is for an unknown job.
  VLOG("[BULK] lane {} for unknown job {}", hello.Lane, hello.JobID);
  std::string msg = bulk::EncodeLaneRefused({.JobID = hello.JobID, .Reason = std::string(bulk::kRefusedUnknownJob)});
  (void)sc->writeMessage(kBinaryMessage, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  sc->close();
}

}  // namespace vormel::server
