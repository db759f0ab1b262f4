#include "client/lib/bulk_cli.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "bulk/lane.h"
#include "bulk/messages.h"
#include "bulk/receiver.h"
#include "bulk/sender.h"
#include "protocol/bulk_conn.h"
#include "protocol/secure_channel.h"

namespace vormel::client {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Used for the local Sender or Receiver when no chunk size was given; the job message itself still
// carries 0 in that case.
constexpr int64_t kDefaultChunk = 8388608;
constexpr int kHavePerPage = 5000;
constexpr int kSenderWindow = 4;

// Divides by 1024 until the value is below 1024 or the unit is TiB: 1536 gives "1.5 KiB", while
// plain bytes print without a decimal.
std::string human(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", bytes, units[u]) : fmt::format("{:.1f} {}", bytes, units[u]);
}

std::string clockText(double seconds) {
  // Written as a negated test so that NaN is caught along with negative values. The -1 that update
  // passes while the rate is still zero ends up here too.
  if (!(seconds >= 0) || seconds > 99 * 3600) return "--:--";
  const auto s = static_cast<int64_t>(seconds);
  // 3725 seconds print as 1:02:05: 3725 / 3600 is 1, 62 % 60 is 2 and 3725 % 60 is 5.
  return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60)
                   : fmt::format("{:02}:{:02}", s / 60, s % 60);
}

// Bytes, files, rate and time left: redrawn in place on a terminal, one
// plain line every `every` otherwise (a log, as rsync's progress lines), also
// while nothing moves, and a last one when the transfer ends.
class ProgressLine {
 public:
  ProgressLine(std::FILE* out, std::chrono::milliseconds every)
      : out_(out), tty_(isatty(fileno(out)) != 0), every_(every) {}

  void update(const bulk::Progress& p, bool force = false) {
    const auto now = Clock::now();
    const auto every = tty_ ? std::chrono::milliseconds(200) : every_;
    if (!force && now - lastDraw_ < every) return;
    const double dt = std::chrono::duration<double>(now - lastAt_).count();
    if (dt > 0 && lastAt_ != Clock::time_point{}) {
      rate_ = 0.5 * static_cast<double>(p.bytesDone - last_.bytesDone) / dt + 0.5 * rate_;
    }
    last_ = p;
    lastAt_ = now;
    lastDraw_ = now;
    const double left = rate_ > 0 ? static_cast<double>(p.bytesTotal - p.bytesDone) / rate_ : -1;
    const int pct = p.bytesTotal > 0 ? static_cast<int>(100.0 * static_cast<double>(p.bytesDone) /
                                                        static_cast<double>(p.bytesTotal))
                                     : 100;
    std::string line = fmt::format("{} / {} {:3}%  files {}/{}  {}/s  {} left", human(static_cast<double>(p.bytesDone)),
                                   human(static_cast<double>(p.bytesTotal)), pct, p.filesDone, p.filesTotal,
                                   human(rate_), clockText(left));
    if (tty_) {
      std::fprintf(out_, "\r%-78s", line.c_str());
    } else {
      std::fprintf(out_, "%s\n", line.c_str());
    }
    std::fflush(out_);
  }
  // Draws again what was last drawn, when it is due (time passes, so the
  // rate and the time left move, and a log shows that the run goes on).
  void tick() {
    if (lastDraw_ != Clock::time_point{}) update(last_);
  }
  void note(const std::string& text) {
    if (tty_) std::fprintf(out_, "\r%-78s\r", "");
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
  }
  void finish() {
    if (tty_) std::fprintf(out_, "\n");
  }

 private:
  std::FILE* out_;
  bool tty_;
  std::chrono::milliseconds every_;
  bulk::Progress last_;
  Clock::time_point lastAt_{}, lastDraw_{};
  double rate_ = 0;
};

// Control messages of the session, read on a thread of their own so that the
// job can wait for them with a timeout (a read deadline would end the
// channel).
class ControlReader {
 public:
  explicit ControlReader(protocol::SecureChannel& ch) : ch_(ch), thread_([this] { loop(); }) {}
  // Closing the channel makes the blocked read in loop() fail, which ends the thread. Without it
  // the join would wait until the host sent something or hung up.
  ~ControlReader() {
    ch_.close();
    thread_.join();
  }

  // The next message, nullopt on timeout; closed() tells a lost session.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Once the session is lost this wait returns at once, so a caller that gets nullopt must check
    // closed() or it would spin.
    cv_.wait_for(lock, timeout, [this] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    auto j = std::move(q_.front());
    q_.pop_front();
    return j;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    // Messages still queued count as not closed, so a job-done that arrived just before the host
    // hung up is handled before the loss is reported.
    return closed_ && q_.empty();
  }
  std::string why() {
    std::lock_guard lock(mu_);
    return why_;
  }

 private:
  void loop() {
    for (;;) {
      auto m = ch_.readMessage();
      if (!m) {
        std::lock_guard lock(mu_);
        closed_ = true;
        why_ = m.error().message();
        cv_.notify_all();
        return;
      }
      if (m->type != net::kTextMessage) continue;  // video
      // Parsing without exceptions turns malformed text into a discarded value, which the object
      // check below drops.
      auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
      if (!j.is_object()) continue;
      const std::string type = j.value("type", "");
      if (!type.starts_with("job-") && type != "error") continue;
      std::lock_guard lock(mu_);
      q_.push_back(std::move(j));
      cv_.notify_all();
    }
  }

  protocol::SecureChannel& ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> q_;
  bool closed_ = false;
  std::string why_;
  // Declared last so that the mutex, the queue and the flags exist before loop() starts using
  // them.
  std::thread thread_;
};

// A lane whose first message was read ahead (to see whether the host
// refused it); readMessage hands that message over first.
class PeekedConn final : public bulk::Conn {
 public:
  PeekedConn(std::shared_ptr<bulk::Conn> inner, Bytes first)
      : inner_(std::move(inner)), first_(std::move(first)) {}
  Result<Bytes> readMessage() override {
    if (first_) {
      auto m = std::move(*first_);
      // Moving out of an optional leaves it engaged; without the reset each later read would
      // return the emptied message instead of reading from the lane.
      first_.reset();
      return m;
    }
    return inner_->readMessage();
  }
  Status writeMessage(std::span<const uint8_t> msg) override { return inner_->writeMessage(msg); }
  Status close() override { return inner_->close(); }

 private:
  std::shared_ptr<bulk::Conn> inner_;
  std::optional<Bytes> first_;
};

// Answers conflicts by policy, or by asking on the terminal (policy "ask").
// Without a terminal, or once the terminal's input has ended, the files are
// skipped and said so: the summary counts them as skipped, never as sent.
bulk::JobConflictResponse answerConflicts(const std::string& jobID, const std::vector<bulk::Conflict>& conflicts,
                                          const std::string& policy, bool toHost, ProgressLine& progress) {
  bulk::JobConflictResponse r{.jobId = jobID};
  if (policy == "skip" || policy == "overwrite" || policy == "resume") {
    r.applyToAll = policy;
    return r;
  }
  const bool tty = isatty(STDIN_FILENO) != 0;
  for (size_t i = 0; i < conflicts.size(); ++i) {
    const auto& c = conflicts[i];
    if (!tty) {
      progress.note(fmt::format("{} differs {}; skipped (--policy ask needs a terminal)", c.path,
                                toHost ? "on the host" : "here"));
      r.answers[c.fileIdx] = "skip";
      continue;
    }
    std::fprintf(stderr, "\n%s differs %s (%s there, %s new). [s]kip, [o]verwrite%s, [S]kip all, [O]verwrite all? ",
                 c.path.c_str(), toHost ? "on the host" : "here", human(static_cast<double>(c.existingSize)).c_str(),
                 human(static_cast<double>(c.newSize)).c_str(), c.resumable ? ", [r]esume" : "");
    std::string line;
    if (!std::getline(std::cin, line)) {
      progress.note(fmt::format("no answer (end of input): {} file(s) that differ are skipped",
                                conflicts.size() - i));
      for (size_t k = i; k < conflicts.size(); ++k) r.answers[conflicts[k].fileIdx] = "skip";
      return r;
    }
    if (line == "S" || line == "O") {
      r.applyToAll = line == "S" ? "skip" : "overwrite";
      return r;
    }
    r.answers[c.fileIdx] = line == "o" ? "overwrite" : (line == "r" && c.resumable) ? "resume" : "skip";
  }
  return r;
}

class BulkRun {
 public:
  BulkRun(const DialOptions& dial, const BulkOptions& o, std::FILE* out, std::FILE* err)
      : dial_(dial), o_(o), err_(err), progress_(out, o.progressEvery), jobID_(bulkJobID(o)) {}

  // The lanes use members of this object, and lanesEnded_ is declared after lanes_ and so would be
  // destroyed before it. Joining here ends the threads while everything they touch still exists.
  // The cancel must come first, since lane bodies watch ctx_ and not the stop token of their
  // jthread.
  ~BulkRun() {
    ctx_.cancel();
    lanes_.clear();  // joins
  }

  int run() {
    // The job's control channel needs no picture: it runs beside a live
    // viewer rather than in its place.
    DialOptions control = dial_;
    control.tools = true;
    auto ch = dialSession(control);
    if (!ch) return fatal(explainDialError(ch.error().message()));
    ch_ = std::move(*ch);
    reader_ = std::make_unique<ControlReader>(*ch_);
    return o_.upload ? push() : pull();
  }

 private:
  // Reports and returns the exit code but stops nothing itself: lanes still running are cancelled
  // and joined by the destructor.
  int fatal(const std::string& why) {
    progress_.finish();
    std::fprintf(err_, "vormel-client: %s\n", why.c_str());
    return 1;
  }

  // False means that the write failed. Several callers ignore that, because a lost session also
  // shows up in the job loop through reader_->closed().
  template <class M>
  bool send(const M& m) {
    std::string s = bulk::encodeMessage(m);
    return ch_->writeMessage(net::kTextMessage, crypto::bytesOf(s)).has_value();
  }

  // Turns the parsed JSON back into text, the form decodeMessage takes. nullopt means that the
  // type matched but the contents did not decode.
  template <class T>
  std::optional<T> decode(const nlohmann::json& j) {
    auto r = bulk::decodeMessage<T>(j.dump());
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Opens n lanes, each running body(conn, lane) on its own thread. A
  // receiving lane reads ahead: the host may not have opened the job's
  // lanes yet when our acceptance is still on its way ("not-open"), so
  // such a refusal is retried for a while.
  template <class Body>
  void openLanes(int n, bool receiving, Body body) {
    for (int lane = 0; lane < n; ++lane) {
      lanes_.emplace_back([this, lane, receiving, body] {
        runLane(lane, receiving, body);
        lanesEnded_.fetch_add(1);
      });
    }
  }
  template <class Body>
  void runLane(int lane, bool receiving, const Body& body) {
    for (int attempt = 0; !ctx_.done(); ++attempt) {
      DialOptions d = dial_;
      d.path = "/ws/transfer";
      auto sc = dialSession(d);
      if (!sc) return laneError(lane, sc.error().message());
      std::shared_ptr<bulk::Conn> conn = protocol::newBulkConn(std::move(*sc));
      std::string hello = bulk::encodeLaneHello({.jobId = jobID_, .lane = lane});
      if (auto st = conn->writeMessage(crypto::bytesOf(hello)); !st) return laneError(lane, st.error().message());
      if (receiving) {
        std::stop_callback closeOnCancel(ctx_.token(), [&conn] { conn->close(); });
        auto first = conn->readMessage();
        if (!first) {
          if (!ctx_.done()) laneError(lane, first.error().message());
          return;
        }
        if (auto refused = bulk::decodeLaneRefused(*first)) {
          conn->close();
          if (refused->reason == bulk::kRefusedNotOpen && attempt < 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
          }
          return laneError(lane, "refused: " + refused->reason);
        }
        conn = std::make_shared<PeekedConn>(conn, std::move(*first));
      }
      if (auto st = body(*conn, lane); !st && !ctx_.done()) laneError(lane, st.error().message());
      conn->close();
      return;
    }
  }
  void laneError(int lane, const std::string& why) {
    std::lock_guard lock(noteMu_);
    lastLaneError_ = why;
    progress_.note(fmt::format("lane {}: {}", lane, why));
  }
  // Every lane has ended: the transfer cannot go on in this run.
  bool allLanesEnded() const { return !lanes_.empty() && lanesEnded_.load() == static_cast<int>(lanes_.size()); }
  std::string lanesLostText() {
    std::lock_guard lock(noteMu_);
    return lastLaneError_.empty()
               ? std::string("every lane ended before the transfer was complete")
               : fmt::format("every lane ended before the transfer was complete ({})", lastLaneError_);
  }

  // The summary: files sent (or received) in this run, apart from those the
  // receiving side kept (the same size and time were there), skipped (they
  // differ and were left as they were) and failed.
  int finishWith(const std::vector<bulk::PathError>& errors, const std::string& verb, bulk::Outcome outcome) {
    ctx_.cancel();
    lanes_.clear();
    progress_.update(final_, true);
    progress_.finish();
    for (const auto& e : errors) std::fprintf(err_, "failed: %s: %s\n", e.path.c_str(), e.reason.c_str());
    const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
    // The speed counts only what moved in this run: bytes the other side
    // already held (a resume, files kept as present or skipped) took no time.
    const int64_t moved = std::max<int64_t>(final_.bytesDone - alreadyThere_, 0);
    const int64_t settled = int64_t{outcome.kept} + outcome.skipped + static_cast<int64_t>(errors.size());
    const int64_t sent = std::max<int64_t>(int64_t{final_.filesTotal} - settled, 0);
    std::string rest;
    if (outcome.kept > 0) rest += fmt::format("; {} kept (unchanged)", outcome.kept);
    if (outcome.skipped > 0) rest += fmt::format("; {} skipped (they differ and were left as they were)", outcome.skipped);
    if (alreadyThere_ > 0) rest += fmt::format("; {} were already there", human(static_cast<double>(alreadyThere_)));
    if (!errors.empty()) rest += fmt::format("; {} failed", errors.size());
    std::fprintf(err_, "%s %lld of %u files, %s in %.1f s (%s/s)%s\n", verb.c_str(), static_cast<long long>(sent),
                 final_.filesTotal, human(static_cast<double>(moved)).c_str(), secs,
                 human(secs > 0 ? static_cast<double>(moved) / secs : 0).c_str(), rest.c_str());
    return errors.empty() ? 0 : 1;
  }

  // Entries a walk left out on purpose, said before the transfer starts (a
  // long list is cut short).
  void reportSkipped(const std::vector<bulk::PathError>& skipped) {
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < skipped.size() && i < kShown; ++i) {
      std::fprintf(err_, "skipped: %s: %s\n", skipped[i].path.c_str(), skipped[i].reason.c_str());
    }
    if (skipped.size() > kShown) std::fprintf(err_, "skipped: %zu more\n", skipped.size() - kShown);
  }

  // --- push --------------------------------------------------------------

  int push() {
    auto roots = bulk::selectionRoots(o_.sources);
    if (!roots) return fatal(roots.error().message());
    auto walk = bulk::walk(bulk::rootPaths(*roots), {});
    reportSkipped(walk.skipped);
    std::vector<bulk::PathError> localErrors = walk.errors;
    if (walk.manifest.files.empty() && walk.manifest.dirs.empty()) {
      for (const auto& e : localErrors) std::fprintf(err_, "failed: %s: %s\n", e.path.c_str(), e.reason.c_str());
      return fatal("nothing to send");
    }
    const int64_t chunk = o_.chunkSize ? o_.chunkSize : kDefaultChunk;
    auto sender = std::make_shared<bulk::Sender>(
        jobID_, walk.manifest, static_cast<uint32_t>(chunk),
        [roots = *roots](const bulk::FileEntry& f) { return bulk::resolveUnder(roots, f); });
    if (!send(bulk::JobCreate{.jobId = jobID_,
                              .direction = std::string(bulk::kDirectionUpload),
                              .destDir = o_.dest,
                              .chunkSize = o_.chunkSize,
                              .lanes = o_.lanes,
                              .policy = o_.policy})) {
      return fatal("could not send the job");
    }
    for (auto& page : sender->pages()) send(bulk::JobManifestPage{.jobId = jobID_, .page = std::move(page)});

    int lanes = o_.lanes > 0 ? o_.lanes : 4;
    bulk::Have have;
    bool reportedFailures = false;
    // Since when everything is delivered and every lane has ended, with no
    // word of the job from the host: "job-done" is then due at once.
    std::optional<Clock::time_point> quietSince;
    for (;;) {
      if (allLanesEnded()) {
        if (!sender->done()) {
          const std::string why = lanesLostText();
          send(bulk::JobError{.jobId = jobID_, .reason = why});
          return fatal(why + "; run the same command again to resume");
        }
        if (!quietSince) quietSince = Clock::now();
        if (Clock::now() - *quietSince >= o_.peerSilence) {
          const std::string why = bulk::errNoProgress(o_.peerSilence).message() + " (no job-done after the last chunk)";
          send(bulk::JobError{.jobId = jobID_, .reason = why});
          return fatal(why + "; run the same command again to resume");
        }
      }
      auto j = reader_->next(std::chrono::milliseconds(200));
      progress_.tick();
      if (!j) {
        if (reader_->closed()) {
          return fatal(fmt::format("connection to the host lost ({}); run the same command again to resume",
                                   reader_->why()));
        }
        // Files that cannot be read here are reported once the lanes are done.
        if (!lanes_.empty() && sender->done() && !reportedFailures) {
          reportedFailures = true;
          auto failed = sender->failedFileErrors();
          if (!failed.empty()) send(bulk::JobFileFailed{.jobId = jobID_, .files = failed});
        }
        continue;
      }
      const std::string type = j->value("type", "");
      if (j->value("jobId", "") == jobID_) quietSince.reset();
      if (type == "error") {
        progress_.note("host: " + j->value("msg", ""));
      } else if (j->value("jobId", "") != jobID_) {
        continue;
      } else if (type == "job-conflict") {
        auto m = decode<bulk::JobConflict>(*j);
        if (m) send(answerConflicts(jobID_, m->conflicts, o_.policy, true, progress_));
      } else if (type == "job-accept") {
        if (auto m = decode<bulk::JobAccept>(*j); m && m->lanes > 0) lanes = static_cast<int>(m->lanes);
      } else if (type == "job-have") {
        auto m = decode<bulk::JobHave>(*j);
        if (!m) continue;
        have.merge(m->have);
        if (!m->last) continue;
        sender->applyHave(have);
        if (auto p = sender->progress(); p.bytesDone > 0) {
          alreadyThere_ = p.bytesDone;
          progress_.note(fmt::format("resuming: {} of {} already on the host", human(static_cast<double>(p.bytesDone)),
                                     human(static_cast<double>(p.bytesTotal))));
        }
        started_ = Clock::now();
        openLanes(lanes, false, [this, sender](bulk::Conn& conn, int lane) {
          return bulk::runSenderLane(ctx_, conn, lane, *sender, kSenderWindow, o_.peerSilence);
        });
      } else if (type == "job-progress") {
        if (auto m = decode<bulk::JobProgress>(*j)) {
          final_ = {m->bytesDone, m->bytesTotal, m->filesDone, m->filesTotal};
          progress_.update(final_);
        }
      } else if (type == "job-done") {
        auto m = decode<bulk::JobDone>(*j);
        std::vector<bulk::PathError> errors = localErrors;
        if (m) errors.insert(errors.end(), m->errors.begin(), m->errors.end());
        auto p = sender->progress();
        final_.filesTotal = std::max(final_.filesTotal, p.filesTotal);
        final_.bytesTotal = std::max(final_.bytesTotal, p.bytesTotal);
        if (final_.filesDone < final_.filesTotal && errors.empty()) final_.filesDone = final_.filesTotal;
        if (final_.bytesDone < final_.bytesTotal && errors.empty()) final_.bytesDone = final_.bytesTotal;
        return finishWith(errors, "sent", m ? bulk::Outcome{m->kept, m->skipped} : bulk::Outcome{});
      } else if (type == "job-error") {
        auto m = decode<bulk::JobError>(*j);
        return fatal("the host failed the job: " + (m ? m->reason : std::string("?")));
      }
    }
  }

  // --- pull --------------------------------------------------------------

  int pull() {
    // As with push --dest on the host, the folder must be there: a typo
    // does not become a new folder.
    std::error_code ec;
    if (!fs::is_directory(o_.dest, ec)) return fatal(fmt::format("--to {}: not a folder (create it first)", o_.dest));
    const std::string dest = fs::absolute(o_.dest, ec).lexically_normal().string();
    const int64_t chunk = o_.chunkSize ? o_.chunkSize : kDefaultChunk;
    if (!send(bulk::JobCreate{.jobId = jobID_,
                              .direction = std::string(bulk::kDirectionDownload),
                              .selection = o_.sources,
                              .chunkSize = o_.chunkSize,
                              .lanes = o_.lanes})) {
      return fatal("could not send the job");
    }
    auto made = bulk::Receiver::newReceiver(jobID_, dest, chunk, o_.policy);
    if (!made) return fatal(made.error().message());
    std::shared_ptr<bulk::Receiver> r = std::move(*made);
    const int lanes = o_.lanes > 0 ? o_.lanes : 4;
    bool accepted = false;
    auto acceptAndHave = [&]() -> bool {
      if (!send(bulk::JobAccept{.jobId = jobID_, .lanes = lanes, .chunkSize = 0})) return false;
      auto pages = bulk::splitHave(r->have(), kHavePerPage);
      for (size_t i = 0; i < pages.size(); ++i) {
        if (!send(bulk::JobHave{.jobId = jobID_, .page = static_cast<int>(i), .have = std::move(pages[i]),
                                .last = i + 1 == pages.size()})) {
          return false;
        }
      }
      accepted = true;
      if (auto p = r->progress(); p.bytesDone > 0) {
        alreadyThere_ = p.bytesDone;
        if (p.bytesDone < p.bytesTotal) {
          progress_.note(fmt::format("resuming: {} of {} already here", human(static_cast<double>(p.bytesDone)),
                                     human(static_cast<double>(p.bytesTotal))));
        }
      }
      started_ = Clock::now();
      openLanes(lanes, true,
                [this, r](bulk::Conn& conn, int) { return bulk::runReceiverLane(ctx_, conn, *r, o_.peerSilence); });
      return true;
    };
    for (;;) {
      if (accepted) {
        final_ = r->progress();
        progress_.update(final_);
        if (r->complete()) {
          auto errors = r->errors();
          if (auto st = r->finish(); !st) errors.push_back({".", "finish: " + st.error().message()});
          send(bulk::JobDone{.jobId = jobID_, .errors = errors});
          final_ = r->progress();
          return finishWith(errors, "received", r->outcome());
        }
        if (lanesEnded_.load() == lanes) {
          r->close();
          return fatal(lanesLostText() + "; run the same command again to resume");
        }
      }
      auto j = reader_->next(std::chrono::milliseconds(100));
      if (!j) {
        if (reader_->closed()) {
          r->close();
          return fatal(fmt::format("connection to the host lost ({}); run the same command again to resume",
                                   reader_->why()));
        }
        continue;
      }
      const std::string type = j->value("type", "");
      if (type == "error") {
        progress_.note("host: " + j->value("msg", ""));
      } else if (j->value("jobId", "") != jobID_) {
        continue;
      } else if (type == "job-scan") {
        if (auto m = decode<bulk::JobScan>(*j)) {
          progress_.note(fmt::format("scanning on the host: {} folders, {} files, {}", m->dirs, m->files,
                                     human(static_cast<double>(m->bytes))));
        }
      } else if (type == "job-manifest-page") {
        auto m = decode<bulk::JobManifestPage>(*j);
        if (!m) continue;
        if (auto st = r->addPage(m->page); !st) {
          send(bulk::JobError{.jobId = jobID_, .reason = st.error().message()});
          return fatal(st.error().message());
        }
        if (!r->manifestComplete()) continue;
        auto conflicts = r->accept();
        if (!conflicts) {
          send(bulk::JobError{.jobId = jobID_, .reason = conflicts.error().message()});
          return fatal(conflicts.error().message());
        }
        if (!conflicts->empty()) {
          auto answers = answerConflicts(jobID_, *conflicts, o_.policy, false, progress_);
          if (auto st = r->resolve(bulk::Receiver::expandAnswers(*conflicts, answers)); !st) {
            send(bulk::JobError{.jobId = jobID_, .reason = st.error().message()});
            return fatal(st.error().message());
          }
        }
        if (!acceptAndHave()) return fatal("control channel lost");
      } else if (type == "job-skipped") {
        if (auto m = decode<bulk::JobSkipped>(*j)) {
          std::lock_guard lock(noteMu_);
          for (const auto& f : m->files) progress_.note(fmt::format("skipped on the host: {}: {}", f.path, f.reason));
        }
      } else if (type == "job-file-failed") {
        auto m = decode<bulk::JobFileFailed>(*j);
        if (!m) continue;
        for (const auto& f : r->failPaths(m->files)) {
          progress_.note(fmt::format("failed on the host: {}: {}", f.path, f.reason));
        }
      } else if (type == "job-error") {
        auto m = decode<bulk::JobError>(*j);
        r->close();
        return fatal("the host failed the job: " + (m ? m->reason : std::string("?")));
      }
    }
  }

  DialOptions dial_;
  BulkOptions o_;
  std::FILE* err_;
  ProgressLine progress_;
  std::mutex noteMu_;
  const std::string jobID_;
  std::unique_ptr<protocol::SecureChannel> ch_;
  std::unique_ptr<ControlReader> reader_;
  bulk::Context ctx_;
  std::vector<std::jthread> lanes_;
  std::atomic<int> lanesEnded_{0};
  std::string lastLaneError_;  // under noteMu_
  Clock::time_point started_ = Clock::now();
  bulk::Progress final_;
  int64_t alreadyThere_ = 0;  // bytes the receiving side held before this run
};

}  // namespace

Result<BulkOptions> parseBulkArgs(bool upload, const std::vector<std::string>& args) {
  BulkOptions o;
  o.upload = upload;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.starts_with("--")) a = a.substr(1);
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", args[i]));
      return args[++i];
    };
    if (a == "-dest" && upload) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.dest = *v;
    } else if (a == "-to" && !upload) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.dest = *v;
    } else if (a == "-policy") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (*v != "ask" && *v != "skip" && *v != "overwrite" && *v != "resume") {
        return fail(fmt::format("--policy must be ask, skip, overwrite or resume, not {}", *v));
      }
      o.policy = *v;
    } else if (a == "-lanes") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.lanes = std::atoi(v->c_str());
      if (o.lanes < 1 || o.lanes > 8) return fail("--lanes must be from 1 to 8");
    } else if (a == "-chunk-size") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.chunkSize = std::atoll(v->c_str());
      if (o.chunkSize < 65536 || o.chunkSize > 8388608) return fail("--chunk-size must be from 65536 to 8388608");
    } else if (a.starts_with("-") && a != "-") {
      return fail(fmt::format("unknown option {}", args[i]));
    } else {
      o.sources.push_back(args[i]);
    }
  }
  if (o.sources.empty()) return fail(upload ? "push needs at least one local path" : "pull needs at least one host path");
  // Like cp and rsync, a pull without --to writes into the current folder.
  if (!upload && o.dest.empty()) o.dest = ".";
  return o;
}

// The same command gives the same id, which is what lets a second run resume the first. Lanes,
// policy and chunk size are not part of the key, so changing them keeps the job; the order of the
// sources is part of it.
std::string bulkJobID(const BulkOptions& o) {
  std::string key = std::string(o.upload ? "push" : "pull") + '\0' + o.dest;
  for (const auto& s : o.sources) {
    std::error_code ec;
    // The zero byte, which no path can contain, keeps "a", "bc" apart from "ab", "c". Local paths
    // are made absolute so that the same relative name in another folder is another job; host
    // paths are used as typed.
    key += '\0' + (o.upload ? fs::absolute(s, ec).lexically_normal().string() : s);
  }
  if (!o.upload) {
    std::error_code ec;
    key += '\0' + fs::absolute(o.dest, ec).lexically_normal().string();
  }
  const auto digest = crypto::sha256(crypto::bytesOf(key)).value_or(crypto::Sha256Digest{});
  std::string hex;
  // Twelve bytes make 24 hex digits, so an id is 29 characters long with its prefix.
  for (size_t i = 0; i < 12; ++i) hex += fmt::format("{:02x}", digest[i]);
  return std::string(o.upload ? "push-" : "pull-") + hex;
}

namespace {

// Ctrl+C ends the process at once (only async-signal-safe calls here) with
// a word on what happened: the receiving side keeps every verified chunk,
// and the same command picks up from there.
void onInterrupt(int) {
  // A constant array needs no formatting or allocation inside the handler, and its size is known
  // without strlen; the final zero byte is not written.
  static const char kText[] =
      "\nvormel-client: interrupted; the chunks that arrived are kept. Run the same command again to resume.\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(130);
}

}  // namespace

int runBulk(const DialOptions& dial, const BulkOptions& o, std::FILE* out, std::FILE* err) {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  // Leaving this function destroys run, which cancels and joins any lanes still open after an
  // early failure.
  BulkRun run(dial, o, out, err);
  return run.run();
}

}  // namespace vormel::client
