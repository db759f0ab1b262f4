#include "host/bulk/jobs.h"


#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/task.h"
#include "base/strings.h"
#include "bulk/conn.h"
#include "bulk/lane.h"
#include "bulk/messages.h"
#include "bulk/receiver.h"
#include "bulk/sender.h"
#include "host/bulk/lanes.h"
#include "host/context.h"
#include "host/desktop.h"
#include "host/router.h"
#include "host/session_port.h"
#include "host/transfer/upload_dest.h"

namespace vormel::host {

namespace {

using Clock = std::chrono::steady_clock;
using bulk::Context;

// Upper bound on how long an idle actor sleeps. Progress, the conflict timeout and completion have
// no event of their own and are noticed on this tick.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr int kHavePerPage = 5000;
constexpr int kSenderWindow = 4;

// False means the control channel did not take the message. Callers end the job through
// congested() where the viewer cannot go on without it, and ignore the result for progress and
// other reports.
template <class M>
bool send(CtrlSender& ctrl, const M& m) {
  return ctrl.writeJSON(bulk::encodeMessage(m));
}

void refuse(CtrlSender& ctrl, const std::string& jobID, const std::string& reason) {
  send(ctrl, bulk::JobError{.jobId = jobID, .reason = reason});
}


// Finished actor threads, joined by the next registration or at shutdown:
// an actor cannot join itself, and its job may be released on its own
// thread.
std::mutex reaperMu;
std::vector<std::jthread> reaper;

// Takes the list out under the lock and joins when done goes out of scope, after the lock is
// released. Joining under reaperMu would block other actors that need it to hand over their own
// threads.
void reapFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(reaperMu);
    done.swap(reaper);
  }
  // Each has left its loop; joining waits only for its last instructions.
}

}  // namespace

class BulkJob : public std::enable_shared_from_this<BulkJob> {
 public:
  // What a job takes from its host: the folder chooser of an upload without a
  // destination, and how long the viewer may leave conflicts unanswered.
  struct Host {
    std::shared_ptr<FileManager> files;
    std::chrono::milliseconds conflictWait{kConflictWait};
    std::chrono::milliseconds peerSilence{bulk::kPeerSilence};
  };

  BulkJob(std::string id, std::string direction, std::shared_ptr<CtrlSender> ctrl, int64_t chunkSize, int64_t lanes,
          Host host)
      : id(std::move(id)),
        direction(std::move(direction)),
        ctrl(std::move(ctrl)),
        host_(std::move(host)),
        chunkSize(chunkSize <= 0 ? kMaxBulkChunk : chunkSize),
        lanes(lanes < 1 || lanes > 8 ? kDefaultLanes : static_cast<int>(lanes)),
        linkDestination_(ctx.token(), [this] { destinationStop_.request_stop(); }) {}

  // A job released while its actor still runs (only at process exit) ends
  // the actor before joining it.
  ~BulkJob() { ctx.cancel(); }

  bool upload() const { return direction == bulk::kDirectionUpload; }

  // Queues a command for the actor; a full queue drops it.
  bool post(std::function<void()> action) {
    {
      std::lock_guard lock(cmdMu_);
      if (cmd_.size() >= static_cast<size_t>(kJobQueueCapacity)) {
        VLOG("[BULK] job {}: command queue full, dropped a message", id);
        return false;
      }
      cmd_.push_back(std::move(action));
    }
    cmdCv_.notify_one();
    return true;
  }

  void start() {
    auto self = shared_from_this();
    // run() moves actor_ away under the same mutex. Without it, an actor that ended at once could
    // do so before the assignment below had stored the thread.
    std::lock_guard lock(actorMu_);
    actor_ = std::jthread(guarded("bulk job actor", [self] { self->run(); }));
  }

  // Cancels the job and waits (at most 10 s) for its actor to end.
  void stop() {
    // The actor's wait watches the context's token, so cancelling wakes it even with an empty
    // queue. The wait below is on done_ and not a join, because the actor gives its thread to the
    // reaper as it ends. After a timeout the actor keeps itself alive through its own shared_ptr.
    ctx.cancel();
    cmdCv_.notify_all();
    std::unique_lock lock(doneMu_);
    if (!doneCv_.wait_for(lock, kStopWait, [this] { return done_; })) {
      VLOG("[BULK] job {}: teardown timed out", id);
    }
  }

  // Ends a folder chooser that is waiting for the local user.
  void cancelDestination() { destinationStop_.request_stop(); }

  std::shared_ptr<bulk::Receiver> receiver() {
    std::lock_guard lock(mu);
    return recv;
  }
  std::shared_ptr<bulk::Sender> sender() {
    std::lock_guard lock(mu);
    return sendSide;
  }

  // --- commands (actor thread) ---------------------------------------------

  void startUploadWithPicker(const std::string& destDir, const std::string& policy) {
    UploadContext uctx{destinationStop_.get_token()};
    auto dest = resolveBulkUploadDestination(uctx, destDir, [files = host_.files](const UploadContext& c) { return files->chooseFolder(c, {}); });
    if (!dest) return fail(dest.error().message());
    if (destinationStop_.stop_requested() || ctx.done()) return fail(Context::err().message());
    auto r = bulk::Receiver::newReceiver(id, *dest, chunkSize, policy.empty() ? std::string(bulk::kPolicyAsk) : policy);
    if (!r) return fail(r.error().message());
    std::lock_guard lock(mu);
    recv = std::shared_ptr<bulk::Receiver>(std::move(*r));
  }

  void addManifestPage(const bulk::ManifestPage& page) {
    auto r = receiver();
    if (!r) return fail("manifest page for a job with no receiver");
    if (auto st = r->addPage(page); !st) return fail(fmt::format("manifest page {}: {}", page.page, st.error().message()));
    // The page that completes the manifest starts the acceptance; no separate message from the
    // viewer is needed.
    if (r->manifestComplete()) acceptUpload();
  }

  void acceptUpload() {
    auto r = receiver();
    auto c = r->accept();
    if (!c) return fail(fmt::format("accept: {}", c.error().message()));
    // With conflicts the job stops here with its lanes closed. It goes on from resolveConflicts()
    // when the viewer answers, or from skipUnansweredConflicts() when onTick() finds that
    // conflictWait() has passed since conflictsSentAt_.
    if (!c->empty()) {
      conflicts_ = *c;
      conflictsSentAt_ = Clock::now();
      if (!send(*ctrl, bulk::JobConflict{.jobId = id, .conflicts = conflicts_})) return congested("job-conflict");
      return;
    }
    sendAcceptAndHave();
  }

  void resolveConflicts(const bulk::JobConflictResponse& response) {
    auto r = receiver();
    // An empty conflicts_ means nothing is being asked, so a second answer, or one that arrives
    // after the timeout already skipped the files, is ignored.
    if (!r || conflicts_.empty()) return;
    if (auto st = r->resolve(bulk::Receiver::expandAnswers(conflicts_, response)); !st) {
      return fail(fmt::format("conflict response: {}", st.error().message()));
    }
    // Clearing the list also disarms the timeout in onTick().
    conflicts_.clear();
    sendAcceptAndHave();
  }

  // The viewer left the conflicts unanswered for too long: they are
  // skipped, the existing files stay, and the rest of the job goes on.
  void skipUnansweredConflicts() {
    auto r = receiver();
    if (!r || conflicts_.empty()) return;
    VLOG("[BULK] job {}: {} conflicts unanswered after {}s, skipping them", id, conflicts_.size(),
         std::chrono::duration_cast<std::chrono::seconds>(host_.conflictWait).count());
    std::map<uint32_t, std::string> answers;
    for (const auto& c : conflicts_) answers.emplace(c.fileIdx, std::string(bulk::kPolicySkip));
    if (auto st = r->resolve(answers); !st) return fail(fmt::format("conflict response: {}", st.error().message()));
    conflicts_.clear();
    sendAcceptAndHave();
  }

  void sendAcceptAndHave() {
    auto r = receiver();
    {
      std::lock_guard lock(mu);
      // Opened before job-accept is sent, because the viewer may connect a lane as soon as it
      // reads that message and attach() refuses lanes while this is false.
      lanesOpen = true;
    }
    if (!send(*ctrl, bulk::JobAccept{.jobId = id, .lanes = lanes, .chunkSize = chunkSize})) return congested("job-accept");
    auto pages = bulk::splitHave(r->have(), kHavePerPage);
    for (size_t i = 0; i < pages.size(); ++i) {
      // Pages count from 0 and the final one carries last: of three pages, i = 1 has last false
      // and i = 2 has last true.
      bulk::JobHave m{.jobId = id, .page = static_cast<int>(i), .have = std::move(pages[i]), .last = i + 1 == pages.size()};
      if (!send(*ctrl, m)) return congested("job-have");
    }
  }

  void failFiles(const std::vector<bulk::PathError>& files) {
    auto r = receiver();
    if (!r) return;
    for (const auto& f : r->failPaths(files)) {
      VLOG("[BULK] job {}: job-file-failed names an unknown path {}", id, quote(f.path));
    }
  }

  void startDownload(const std::vector<std::string>& selection) {
    auto roots = bulk::selectionRoots(selection);
    if (!roots) return fail(roots.error().message());
    roots_ = std::move(*roots);
    walkAndSendManifest();
  }

  void onDownloadAccept(const bulk::JobAccept& m) {
    // The viewer can lower the lane count but not raise it: with 4 lanes configured, an answer of
    // 2 sets 2, while 8 or 0 leaves 4.
    if (m.lanes > 0 && m.lanes <= lanes) lanes = static_cast<int>(m.lanes);
    // The sender was already built with this chunk size when the manifest was made, so a different
    // value cannot be honoured any more.
    if (m.chunkSize != 0 && m.chunkSize != chunkSize) {
      return fail(fmt::format("chunkSize is fixed at {} for this job; job-accept must echo it or send 0", chunkSize));
    }
    accepted_ = true;
  }

  void onDownloadHave(const bulk::JobHave& m) {
    // havePages_ is the number of the next page expected, so a repeated or missing page ends the
    // job instead of giving the sender an incomplete picture of what the viewer holds.
    if (m.page != havePages_) return fail(fmt::format("job-have page {} out of order (want {})", m.page, havePages_));
    ++havePages_;
    haveBuf_.merge(m.have);
    if (!m.last) return;
    auto s = sender();
    // Both halves of the handshake are required: the sender exists once the walk is over, and
    // accepted_ is set by job-accept. Lanes open only after the collected pages have been applied.
    if (!s || !accepted_) return fail("job-have before the manifest was accepted");
    s->applyHave(haveBuf_);
    haveBuf_ = {};
    {
      std::lock_guard lock(mu);
      lanesOpen = true;
    }
    // The sender may have nothing left to do once the pages are applied. No lane end would then
    // trigger the check, so it is made here.
    if (s->done()) checkSenderDone();
  }

  void setPaused(bool p) {
    std::vector<std::shared_ptr<bulk::Conn>> toClose;
    {
      std::lock_guard lock(mu);
      paused = p;
      // The connections are copied and closed outside mu, since a lane that ends needs mu to
      // remove itself from attached. Resuming only clears the flag; lanes closed by the pause are
      // not reopened from here.
      if (p) toClose.assign(attached.begin(), attached.end());
    }
    for (auto& c : toClose) c->close();
    VLOG("[BULK] job {} {}", id, p ? "paused" : "resumed");
  }

  void cancelJob() {
    // The context is cancelled before the receiver cleans up, so lanes are told to stop first.
    // finished_ then makes run() tear the job down right after this command.
    ctx.cancel();
    if (auto r = receiver()) {
      if (auto st = r->cancel(); !st) VLOG("[BULK] job {}: cancel cleanup: {}", id, st.error().message());
    }
    finished_ = true;
  }

  void markFinished() { finished_ = true; }

  void checkSenderDone() {
    auto s = sender();
    // Reached from job-have, from the end of a lane and from each tick, so reportedFailures_ keeps
    // the failure list from being sent twice. A finished sender does not end the job: that is left
    // to the viewer's job-done, job-error or job-cancel, or to a failure.
    if (!s || !s->done()) return;
    auto failed = s->failedFileErrors();
    if (!failed.empty() && !reportedFailures_) {
      reportedFailures_ = true;
      send(*ctrl, bulk::JobFileFailed{.jobId = id, .files = std::move(failed)});
    }
  }

  // --- lanes ---------------------------------------------------------------

  void attach(const std::shared_ptr<bulk::Conn>& conn, int lane) {
    std::shared_ptr<bulk::Receiver> r;
    std::shared_ptr<bulk::Sender> s;
    bool open = false, isPaused = false;
    {
      std::lock_guard lock(mu);
      r = recv;
      s = sendSide;
      open = lanesOpen;
      isPaused = paused;
      if (open && !isPaused) attached.insert(conn);
    }
    if (!open || isPaused) {
      VLOG("[BULK] job {}: lane {} refused (open={} paused={})", id, lane, boolText(open), boolText(isPaused));
      refuseLane(*conn, id, open ? bulk::kRefusedPaused : bulk::kRefusedNotOpen);
      return;
    }
    if (upload()) {
      if (r) {
        if (auto st = bulk::runReceiverLane(ctx, *conn, *r, host_.peerSilence); !st) {
          VLOG("[BULK] job {}: receiver lane {}: {}", id, lane, st.error().message());
        }
      }
    } else if (s) {
      if (auto st = bulk::runSenderLane(ctx, *conn, lane, *s, kSenderWindow, host_.peerSilence); !st) {
        VLOG("[BULK] job {}: sender lane {}: {}", id, lane, st.error().message());
      }
      post([this] { checkSenderDone(); });
    }
    std::lock_guard lock(mu);
    attached.erase(conn);
  }

  const std::string id;
  const std::string direction;
  const std::shared_ptr<CtrlSender> ctrl;
  const Host host_;
  const int64_t chunkSize;
  int lanes;  // actor thread (lowered by "job-accept")
  Context ctx;

  std::mutex mu;
  std::shared_ptr<bulk::Receiver> recv;  // under mu
  std::shared_ptr<bulk::Sender> sendSide;  // under mu
  bool lanesOpen = false;                 // under mu
  bool paused = false;                    // under mu
  std::set<std::shared_ptr<bulk::Conn>> attached;  // under mu

 private:
  void run();
  void onTick();
  void emitProgress();
  void checkReceiverDone();
  void teardown();

  // Only marks the job as finished; run() does the teardown once the current command or tick
  // returns. Callers must therefore return at once and not go on with the job.
  void fail(const std::string& reason) {
    VLOG("[BULK] job {} failed: {}", id, reason);
    send(*ctrl, bulk::JobError{.jobId = id, .reason = reason});
    finished_ = true;
  }
  void congested(const char* type) { fail(fmt::format("control channel congested: dropped {}", type)); }

  void walkAndSendManifest();

  // Separate from ctx so that a chooser can be ended without cancelling the whole job. It is
  // declared before linkDestination_, whose callback uses it, so it is built first and destroyed
  // last.
  std::stop_source destinationStop_;
  std::stop_callback<std::function<void()>> linkDestination_;

  std::mutex cmdMu_;
  std::condition_variable_any cmdCv_;
  std::deque<std::function<void()>> cmd_;  // under cmdMu_

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // under doneMu_

  std::mutex actorMu_;
  std::jthread actor_;  // under actorMu_; handed to the reaper when the actor ends

  // Actor thread only.
  bulk::SelectionRoots roots_;
  // Non-empty exactly while an answer to job-conflict is awaited.
  std::vector<bulk::Conflict> conflicts_;
  std::optional<Clock::time_point> conflictsSentAt_;
  bulk::Have haveBuf_;
  int havePages_ = 0;
  bool accepted_ = false;
  bool reportedFailures_ = false;
  bool finished_ = false;
  bulk::Progress lastProg_;
  std::optional<Clock::time_point> lastAt_;
  double bps_ = 0, fps_ = 0;
};

// --- registry ----------------------------------------------------------------

namespace {

std::mutex bulkJobsMu;
std::map<std::string, std::shared_ptr<BulkJob>> bulkJobs;

void unregisterBulkJobIf(const BulkJob* job) {
  std::lock_guard lock(bulkJobsMu);
  auto it = bulkJobs.find(job->id);
  // The pointer is compared as well as the id. A stopped job leaves the registry before its actor
  // tears down, and by then a new job may have been registered under the same id, which must stay.
  if (it != bulkJobs.end() && it->second.get() == job) bulkJobs.erase(it);
}

// The caller holds bulkJobsMu. Jobs belong to a session by the address of its CtrlSender.
int countLocked(const CtrlSender* ctrl) {
  return static_cast<int>(
      std::count_if(bulkJobs.begin(), bulkJobs.end(), [ctrl](const auto& e) { return e.second->ctrl.get() == ctrl; }));
}

}  // namespace

std::shared_ptr<BulkJob> getBulkJob(const std::string& id) {
  std::lock_guard lock(bulkJobsMu);
  auto it = bulkJobs.find(id);
  // The returned shared_ptr keeps the job valid after the lock is released, even if it is
  // unregistered in the meantime.
  return it == bulkJobs.end() ? nullptr : it->second;
}

int countBulkJobsFor(const CtrlSender* ctrl) {
  std::lock_guard lock(bulkJobsMu);
  return countLocked(ctrl);
}

void stopBulkJobsFor(const CtrlSender* ctrl) {
  std::vector<std::shared_ptr<BulkJob>> jobs;
  {
    // The jobs are only collected here, because unregisterBulkJobIf() takes the same mutex and
    // stop() can block for seconds.
    std::lock_guard lock(bulkJobsMu);
    for (auto& [id, job] : bulkJobs) {
      if (job->ctrl.get() == ctrl) jobs.push_back(job);
    }
  }
  std::vector<std::jthread> stops;
  for (auto& job : jobs) {
    unregisterBulkJobIf(job.get());
    // One thread per job lets the waits overlap: three stuck jobs cost about 10 s together, not 30
    // s.
    stops.emplace_back(guarded("bulk job stop", [job] { job->stop(); }));
  }
  stops.clear();  // joins: each stop waits at most 10 s
  reapFinished();
}

void stopAllBulkJobs() {
  std::vector<std::shared_ptr<BulkJob>> jobs;
  {
    std::lock_guard lock(bulkJobsMu);
    for (auto& [id, job] : bulkJobs) jobs.push_back(job);
    // Emptied before any job is stopped, so lookups no longer find them; the later unregister in
    // teardown() then finds nothing to erase.
    bulkJobs.clear();
  }
  std::vector<std::jthread> stops;
  for (auto& job : jobs) stops.emplace_back(guarded("bulk job stop", [job] { job->stop(); }));
  stops.clear();
  reapFinished();
}

namespace {

void startBulkJob(const std::shared_ptr<CtrlSender>& ctrl, const bulk::JobCreate& m, BulkJob::Host host) {
  if (!bulk::validJobID(m.jobId)) return refuse(*ctrl, m.jobId, "invalid jobId");
  if (m.lanes < 0 || m.lanes > 8) return refuse(*ctrl, m.jobId, "lanes out of range");
  if (m.direction != bulk::kDirectionUpload && m.direction != bulk::kDirectionDownload) {
    return refuse(*ctrl, m.jobId, fmt::format("unknown direction {}", quote(m.direction)));
  }
  if (m.chunkSize != 0 && (m.chunkSize < kMinBulkChunk || m.chunkSize > kMaxBulkChunk)) {
    return refuse(*ctrl, m.jobId,
                  fmt::format("chunkSize must be between {} and {} (0 for the default)", kMinBulkChunk, kMaxBulkChunk));
  }
  reapFinished();
  auto job = std::make_shared<BulkJob>(m.jobId, m.direction, ctrl, m.chunkSize, m.lanes, std::move(host));
  std::string refusal;
  {
    // The count and the registration under one lock, so two creations
    // cannot both take the last place. The refusal is sent after the lock
    // is released: a send may wait for the session's queue, and every lane
    // lookup would wait with it.
    std::lock_guard lock(bulkJobsMu);
    const int n = countLocked(ctrl.get());
    if (n >= kMaxJobsPerSession) {
      refusal = fmt::format("too many concurrent jobs for this session ({} of {})", n, kMaxJobsPerSession);
    } else if (bulkJobs.contains(m.jobId)) {
      refusal = fmt::format("job {} already exists", m.jobId);
    } else {
      bulkJobs.emplace(m.jobId, job);
    }
  }
  if (!refusal.empty()) return refuse(*ctrl, m.jobId, refusal);
  VLOG("[BULK] job {}: {} started ({} lanes, chunk {})", job->id, job->direction, job->lanes, job->chunkSize);
  job->start();
  BulkJob* j = job.get();
  if (job->upload()) {
    job->post([j, destDir = m.destDir, policy = m.policy] { j->startUploadWithPicker(destDir, policy); });
  } else {
    job->post([j, selection = m.selection] { j->startDownload(selection); });
  }
}

template <class T>
std::optional<T> decode(std::string_view raw) {
  auto r = bulk::decodeMessage<T>(raw);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The job a message names, when it belongs to ctrl; null otherwise, after
// refusing it (a message without a valid job id is dropped silently).
std::shared_ptr<BulkJob> ownedJob(const std::shared_ptr<CtrlSender>& ctrl, std::string_view raw) {
  auto m = bulk::decodeMessage<bulk::JobSignal>(raw);
  if (!m) return nullptr;
  auto job = getBulkJob(m->jobId);
  if (!job) {
    refuse(*ctrl, m->jobId, "unknown job");
    return nullptr;
  }
  if (job->ctrl.get() != ctrl.get()) {
    refuse(*ctrl, m->jobId, "job belongs to another session");
    return nullptr;
  }
  return job;
}

// What a message to an existing job does; each posts to the job's actor.
using JobMessage = void (*)(BulkJob& job, std::string_view raw);

void postManifestPage(BulkJob& job, std::string_view raw) {
  if (auto m = decode<bulk::JobManifestPage>(raw)) {
    job.post([j = &job, page = std::move(m->page)] { j->addManifestPage(page); });
  }
}

void postConflictAnswers(BulkJob& job, std::string_view raw) {
  if (auto m = decode<bulk::JobConflictResponse>(raw)) {
    job.post([j = &job, r = std::move(*m)] { j->resolveConflicts(r); });
  }
}

void postAccept(BulkJob& job, std::string_view raw) {
  if (job.upload()) {
    VLOG("[BULK] job {}: job-accept on a non-download job, ignored", job.id);
  } else if (auto m = decode<bulk::JobAccept>(raw)) {
    job.post([j = &job, a = *m] { j->onDownloadAccept(a); });
  }
}

void postHave(BulkJob& job, std::string_view raw) {
  if (job.upload()) {
    VLOG("[BULK] job {}: job-have on a non-download job, ignored", job.id);
  } else if (auto m = decode<bulk::JobHave>(raw)) {
    job.post([j = &job, h = std::move(*m)] { j->onDownloadHave(h); });
  }
}

void postFailedFiles(BulkJob& job, std::string_view raw) {
  if (auto m = decode<bulk::JobFileFailed>(raw)) {
    job.post([j = &job, f = std::move(m->files)] { j->failFiles(f); });
  }
}

void postPause(BulkJob& job, std::string_view) { job.post([j = &job] { j->setPaused(true); }); }

void postResume(BulkJob& job, std::string_view) { job.post([j = &job] { j->setPaused(false); }); }

void postCancel(BulkJob& job, std::string_view) {
  job.cancelDestination();
  job.post([j = &job] { j->cancelJob(); });
}

void postDone(BulkJob& job, std::string_view) { job.post([j = &job] { j->markFinished(); }); }

void postClientError(BulkJob& job, std::string_view raw) {
  auto m = decode<bulk::JobError>(raw);
  VLOG("[BULK] job {}: client error: {}", job.id, m ? m->reason : std::string());
  job.post([j = &job] { j->markFinished(); });
}

// The host has no use for the viewer's counters.
void ignoreCounters(BulkJob&, std::string_view) {}

// Messages of a session whose feature has not started (no sender) are
// dropped.
void createJob(SessionPort& s, Incoming msg) {
  const auto& ctrl = s.state<BulkState>().ctrl;
  if (!ctrl) return;
  auto m = bulk::decodeMessage<bulk::JobCreate>(msg.payload);
  if (!m) {
    VLOG("[BULK] bad job-create: {}", m.error().message());
    return;
  }
  startBulkJob(ctrl, *m, BulkJob::Host{s.host().desktop.fileManager, s.host().bulkConflictWait, s.host().bulkPeerSilence});
}

template <JobMessage Handle>
void toJob(SessionPort& s, Incoming msg) {
  const auto& ctrl = s.state<BulkState>().ctrl;
  if (!ctrl) return;
  if (auto job = ownedJob(ctrl, msg.payload)) Handle(*job, msg.payload);
}

// All inline: a message is posted to its job's actor, never waited for.
constexpr RouteEntry kBulkRoutes[] = {
    {"job-create", RunMode::kInline, createJob},
    {"job-manifest-page", RunMode::kInline, toJob<postManifestPage>},
    {"job-conflict-response", RunMode::kInline, toJob<postConflictAnswers>},
    {"job-accept", RunMode::kInline, toJob<postAccept>},
    {"job-have", RunMode::kInline, toJob<postHave>},
    {"job-file-failed", RunMode::kInline, toJob<postFailedFiles>},
    {"job-pause", RunMode::kInline, toJob<postPause>},
    {"job-resume", RunMode::kInline, toJob<postResume>},
    {"job-cancel", RunMode::kInline, toJob<postCancel>},
    {"job-done", RunMode::kInline, toJob<postDone>},
    {"job-error", RunMode::kInline, toJob<postClientError>},
    {"job-scan", RunMode::kInline, toJob<ignoreCounters>},
    {"job-progress", RunMode::kInline, toJob<ignoreCounters>},
};

}  // namespace

std::span<const RouteEntry> bulkRoutes() { return kBulkRoutes; }

namespace {

// A session as the owner of bulk jobs.
class SessionCtrl final : public CtrlSender {
 public:
  // Holds the session weakly because the session's own BulkState holds this object; a strong
  // reference would form a cycle. Once the session is gone, writeJSON() returns false.
  explicit SessionCtrl(const std::shared_ptr<SessionPort>& s) : s_(s) {}
  bool writeJSON(const std::string& encoded) override {
    auto s = s_.lock();
    return s && s->writeText(encoded);
  }

 private:
  std::weak_ptr<SessionPort> s_;
};

}  // namespace

void startBulkFeature(const std::shared_ptr<SessionPort>& s) {
  // The address of this object identifies the session as owner in the job count, the ownership
  // check and stopBulkFeature().
  s->state<BulkState>().ctrl = std::make_shared<SessionCtrl>(s);
}

void stopBulkFeature(SessionPort& s) { stopBulkJobsFor(s.state<BulkState>().ctrl.get()); }

void attachLane(const std::shared_ptr<BulkJob>& job, const std::shared_ptr<bulk::Conn>& conn, int lane) {
  job->attach(conn, lane);
}

// --- the actor ---------------------------------------------------------------

void BulkJob::run() {
  // Each pass runs one command or, if none is queued, one due tick. A busy queue therefore delays
  // ticks.
  auto next = Clock::now() + kTick;
  try {
    for (;;) {
      std::function<void()> cmd;
      {
        std::unique_lock lock(cmdMu_);
        cmdCv_.wait_until(lock, ctx.token(), next, [this] { return !cmd_.empty(); });
        // Checked before the queue, so commands still waiting when the job is cancelled are not
        // run.
        if (ctx.done()) {
          lock.unlock();
          teardown();
          break;
        }
        if (!cmd_.empty()) {
          cmd = std::move(cmd_.front());
          cmd_.pop_front();
        }
      }
      if (cmd) {
        cmd();
      } else if (Clock::now() >= next) {
        next += kTick;
        // After a long command the missed ticks are dropped rather than made up. With next at 100
        // ms and the clock at 1000 ms, adding a tick gives 200 ms, still in the past, so the next
        // one is set to 1100 ms.
        if (next < Clock::now()) next = Clock::now() + kTick;
        onTick();
      }
      if (finished_) {
        teardown();
        break;
      }
    }
  } catch (const std::exception& e) {
    std::string stack = log::stackTrace();
    if (stack.size() > 4096) stack.resize(4096);
    VLOG("PANIC in bulk job {}: {}\n{}", id, e.what(), stack);
    // The viewer gets a general reason only; the exception text and the stack, cut to 4096
    // characters, stay in the log.
    send(*ctrl, bulk::JobError{.jobId = id, .reason = "internal error"});
    ctx.cancel();
    unregisterBulkJobIf(this);
  }
  {
    // Takes both mutexes together, which avoids a deadlock over their order. The handover comes
    // before done_ is set, so a caller that returns from stop() without a timeout finds this
    // thread in the reaper and can join it.
    std::scoped_lock lock(actorMu_, reaperMu);
    reaper.push_back(std::move(actor_));
  }
  std::lock_guard lock(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void BulkJob::onTick() {
  emitProgress();
  if (upload()) {
    if (!conflicts_.empty() && conflictsSentAt_ && Clock::now() - *conflictsSentAt_ >= host_.conflictWait) {
      skipUnansweredConflicts();
      if (finished_) return;
    }
    checkReceiverDone();
  } else {
    bool open;
    {
      std::lock_guard lock(mu);
      open = lanesOpen;
    }
    if (open) checkSenderDone();
  }
}

void BulkJob::emitProgress() {
  if (!upload()) return;
  auto r = receiver();
  if (!r) return;
  const bulk::Progress p = r->progress();
  const auto now = Clock::now();
  if (lastAt_) {
    const double dt = std::chrono::duration<double>(now - *lastAt_).count();
    if (dt > 0) {
      // Smooths the rate by weighting the new sample 0.3 and the old value 0.7: with bps_ at 1000
      // and 200 bytes in 0.1 s, the sample is 2000 and the result 1300. The first report has no
      // earlier sample and shows a rate of 0.
      bps_ = 0.3 * static_cast<double>(p.bytesDone - lastProg_.bytesDone) / dt + 0.7 * bps_;
      fps_ = 0.3 * (static_cast<double>(p.filesDone) - static_cast<double>(lastProg_.filesDone)) / dt + 0.7 * fps_;
    }
    // Unchanged counters send nothing and leave lastAt_ alone, so the next sample covers the whole
    // time since the last change.
    if (p == lastProg_) return;
  }
  lastProg_ = p;
  lastAt_ = now;
  send(*ctrl, bulk::JobProgress{.jobId = id,
                                .bytesDone = p.bytesDone,
                                .bytesTotal = p.bytesTotal,
                                .filesDone = p.filesDone,
                                .filesTotal = p.filesTotal,
                                .bytesPerSec = static_cast<int64_t>(bps_),
                                .filesPerSec = fps_});
}

void BulkJob::checkReceiverDone() {
  auto r = receiver();
  if (!r || !r->complete()) return;
  auto errors = r->errors();
  if (auto st = r->finish(); !st) {
    VLOG("[BULK] job {}: finish: {}", id, st.error().message());
    errors.push_back({".", "finish: " + st.error().message()});
  }
  const bulk::Outcome o = r->outcome();
  send(*ctrl, bulk::JobDone{.jobId = id, .errors = std::move(errors), .kept = o.kept, .skipped = o.skipped});
  finished_ = true;
}

void BulkJob::teardown() {
  ctx.cancel();
  std::shared_ptr<bulk::Receiver> r;
  std::shared_ptr<bulk::Sender> s;
  std::vector<std::shared_ptr<bulk::Conn>> conns;
  {
    std::lock_guard lock(mu);
    // From here on attach() refuses new lanes, so the copy of attached below is complete. The
    // closing happens after mu is released, because lanes need it to leave the set.
    lanesOpen = false;
    r = std::move(recv);
    s = std::move(sendSide);
    conns.assign(attached.begin(), attached.end());
  }
  for (auto& c : conns) c->close();
  if (r) r->close();
  if (s) s->close();
  unregisterBulkJobIf(this);
}

void BulkJob::walkAndSendManifest() {
  const std::vector<std::string> paths = bulk::rootPaths(roots_);
  const auto started = Clock::now();
  auto lastScan = started;
  bool scanned = false;
  auto walk = bulk::walk(paths, [&](int64_t dirs, int64_t files, int64_t bytes) {
    const auto now = Clock::now();
    // The walk reports at most once a second, and one that takes less than a second sends no
    // job-scan at all. A cancelled job stays silent although the walk itself runs to its end.
    if (ctx.done() || now - (scanned ? lastScan : started) < std::chrono::seconds(1)) return;
    scanned = true;
    lastScan = now;
    send(*ctrl, bulk::JobScan{.jobId = id, .dirs = dirs, .files = files, .bytes = bytes});
  });
  if (ctx.done()) {
    VLOG("[BULK] job {}: walk finished after the job ended; not publishing", id);
    return;
  }
  for (const auto& e : walk.errors) VLOG("[BULK] job {}: walk {}: {}", id, e.path, e.reason);
  // Unreadable entries alone do not fail the job, provided the walk found at least one file or
  // directory. They are reported after the manifest in a job-file-failed.
  if (walk.manifest.files.empty() && walk.manifest.dirs.empty()) return fail("selection is empty or unreadable");
  auto s = std::make_shared<bulk::Sender>(
      id, walk.manifest, static_cast<uint32_t>(chunkSize),
      [roots = roots_](const bulk::FileEntry& f) { return bulk::resolveUnder(roots, f); });
  {
    std::lock_guard lock(mu);
    sendSide = s;
  }
  for (auto& page : s->pages()) {
    if (!send(*ctrl, bulk::JobManifestPage{.jobId = id, .page = std::move(page)})) return congested("job-manifest-page");
  }
  if (!walk.errors.empty()) send(*ctrl, bulk::JobFileFailed{.jobId = id, .files = walk.errors});
  if (!walk.skipped.empty()) {
    // The viewer shows a list, not a tree's worth of links.
    constexpr size_t kMaxSkippedListed = 1000;
    VLOG("[BULK] job {}: {} entries skipped (links, pipes, devices)", id, walk.skipped.size());
    if (walk.skipped.size() > kMaxSkippedListed) {
      // With 1500 skipped entries the viewer gets the first 1000 and a closing line that says "500
      // more". The count must be taken before resize() discards the rest.
      const size_t more = walk.skipped.size() - kMaxSkippedListed;
      walk.skipped.resize(kMaxSkippedListed);
      walk.skipped.push_back({"…", fmt::format("{} more", more)});
    }
    send(*ctrl, bulk::JobSkipped{.jobId = id, .files = std::move(walk.skipped)});
  }
}

}  // namespace vormel::host
