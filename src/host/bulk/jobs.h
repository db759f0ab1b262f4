// Bulk jobs on the host: the process-wide registry, the routes of the "job-"
// control messages from a session, and the job actor that drives one
// transfer (a receiver for uploads, a sender for downloads).
//
// Threads: the routes run on a session's read thread and never block on a
// job (they post to the job's queue). Each job runs one actor
// thread; lanes run on their transfer connections' threads (bulk_lanes.cpp)
// and touch the job only through attachLane and the engine objects.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/router.h"

namespace vormel::bulk {
class Conn;
}

namespace vormel::host {

class SessionPort;

// How a job reaches the session that owns it: one serialised JSON control
// message, queued on the session's channel. False when it was dropped
// (the queue stayed full for 5 s, or the session is stopping). Two jobs
// have the same owner when their senders are the same object.
class CtrlSender {
 public:
  virtual ~CtrlSender() = default;
  virtual bool writeJSON(const std::string& encoded) = 0;
};

// The bulk feature's state in a session: how the session's jobs reach it.
// Set by startBulkFeature before the reader starts; read-only afterwards.
struct BulkState {
  std::shared_ptr<CtrlSender> ctrl;
};
// The feature's start: the session becomes an owner of jobs. Its sender
// holds the session weakly: jobs may outlive it by a moment while they stop,
// and their messages are then dropped.
void startBulkFeature(const std::shared_ptr<SessionPort>& s);
// The feature's stop: every job of the session stops.
void stopBulkFeature(SessionPort& s);
// The bulk feature's message types and their handlers, all inline. A job
// creation is checked and refused with "job-error"; every other message
// names its job, and one for an unknown job or a job of another session is
// refused likewise. Messages are dropped while the feature has not started.
std::span<const RouteEntry> bulkRoutes();

inline constexpr int kMaxJobsPerSession = 4;
inline constexpr int64_t kMinBulkChunk = 65536;
inline constexpr int64_t kMaxBulkChunk = 8388608;
inline constexpr int kDefaultLanes = 4;
inline constexpr int kJobQueueCapacity = 64;
// How long an upload waits for answers to "job-conflict"; the conflicts
// still open then are skipped.
inline constexpr auto kConflictWait = std::chrono::minutes(5);

// Stops every job of ctrl (in parallel) and returns when all have stopped.
void stopBulkJobsFor(const CtrlSender* ctrl);
// Stops every job and joins every finished actor thread; for shutdown.
void stopAllBulkJobs();
int countBulkJobsFor(const CtrlSender* ctrl);

class BulkJob;
std::shared_ptr<BulkJob> getBulkJob(const std::string& id);
// Admits and runs a lane of job on the calling thread, or refuses it.
void attachLane(const std::shared_ptr<BulkJob>& job, const std::shared_ptr<bulk::Conn>& conn, int lane);

}  // namespace vormel::host
