/*
 * Adapts a secure channel to the connection interface of the bulk engine and serves a lane over
 * it. The job id in the greeting decides the path: a known job gets the connection through
 * attachLane, an unknown one is answered with a refusal. Both paths end in Close.
 */
#include "server/bulk_lanes.h"

#include <mutex>

#include "common/log.h"
#include "server/bulk/conn.h"
#include "server/bulk_jobs.h"
#include "server/secure_channel.h"

namespace vormel::server {

namespace {

class bulkConn final : public bulk::Conn {
 public:
  explicit bulkConn(std::unique_ptr<SecureChannel> sc) : sc_(std::move(sc)) {}

  Result<std::vector<uint8_t>> ReadMessage() override {
    auto m = sc_->readMessage();
    if (!m) return std::unexpected(m.error());
    return std::move(m->data);
  }
  Status WriteMessage(std::span<const uint8_t> msg) override { return sc_->writeMessage(kBinaryMessage, msg); }
  Status Close() override {
    // Close may be called again after the job has already closed the lane; a concurrent second
    // caller waits until the first has finished.
    std::call_once(once_, [this] { sc_->close(); });
    return {};
  }

 private:
  std::unique_ptr<SecureChannel> sc_;
  std::once_flag once_;
};

}  // namespace

void refuseLane(bulk::Conn& conn, const std::string& jobID, std::string_view reason) {
  std::string msg = bulk::EncodeLaneRefused({.JobID = jobID, .Reason = std::string(reason)});
  (void)conn.WriteMessage(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
}

std::shared_ptr<bulk::Conn> newBulkConn(std::unique_ptr<SecureChannel> sc) {
  return std::make_shared<bulkConn>(std::move(sc));
}

void serveBulkLane(std::unique_ptr<SecureChannel> sc, const bulk::LaneHello& hello) {
  // The transfer route's deadline for the first message does not bound a
  // lane, which lives as long as its job needs it.
  sc->setReadDeadline({});
  auto conn = newBulkConn(std::move(sc));
  if (auto job = getBulkJob(hello.JobID)) {
    // Close runs as soon as this returns, so attachLane has to hold the thread for as long as the
    // lane is in use.
    attachLane(job, conn, hello.Lane);
  } else {
    VLOG("[BULK] lane {} for unknown job {}", hello.Lane, hello.JobID);
    refuseLane(*conn, hello.JobID, bulk::kRefusedUnknownJob);
  }
  conn->Close();
}

}  // namespace vormel::server
