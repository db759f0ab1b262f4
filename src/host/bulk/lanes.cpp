#include "host/bulk/lanes.h"

#include "base/log.h"
#include "bulk/conn.h"
#include "host/bulk/jobs.h"
#include "protocol/bulk_conn.h"
#include "protocol/secure_channel.h"

namespace vormel::host {

void refuseLane(bulk::Conn& conn, const std::string& jobID, std::string_view reason) {
  std::string msg = bulk::encodeLaneRefused({.jobId = jobID, .reason = std::string(reason)});
  (void)conn.writeMessage(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
}

void serveBulkLane(std::unique_ptr<protocol::SecureChannel> sc, const bulk::LaneHello& hello) {
  // The transfer route's deadline for the first message does not bound a
  // lane, which lives as long as its job needs it.
  sc->setReadDeadline({});
  auto conn = protocol::newBulkConn(std::move(sc));
  if (auto job = getBulkJob(hello.jobId)) {
    attachLane(job, conn, hello.lane);
  } else {
    VLOG("[BULK] lane {} for unknown job {}", hello.lane, hello.jobId);
    refuseLane(*conn, hello.jobId, bulk::kRefusedUnknownJob);
  }
  conn->close();
}

}  // namespace vormel::host
