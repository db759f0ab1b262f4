#include "host/bulk/lanes.h"

#include "base/log.h"
#include "bulk/conn.h"
#include "host/bulk/jobs.h"
#include "protocol/bulk_conn.h"
#include "protocol/secure_channel.h"

namespace vormel::host {

void refuseLane(bulk::Conn& conn, const std::string& jobID, std::string_view reason) {
  std::string msg = bulk::EncodeLaneRefused({.JobID = jobID, .Reason = std::string(reason)});
  (void)conn.WriteMessage(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
}

void serveBulkLane(std::unique_ptr<protocol::SecureChannel> sc, const bulk::LaneHello& hello) {
  // The transfer route's deadline for the first message does not bound a
  // lane, which lives as long as its job needs it.
  sc->setReadDeadline({});
  auto conn = protocol::newBulkConn(std::move(sc));
  if (auto job = getBulkJob(hello.JobID)) {
    attachLane(job, conn, hello.Lane);
  } else {
    VLOG("[BULK] lane {} for unknown job {}", hello.Lane, hello.JobID);
    refuseLane(*conn, hello.JobID, bulk::kRefusedUnknownJob);
  }
  conn->Close();
}

}  // namespace vormel::host
