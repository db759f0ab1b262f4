// The host's bulk job registry and job actor, driven through the bulk
// feature's routes as a session's reader runs them, with a recording control
// channel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "host/bulk/jobs.h"
#include "host/router.h"
#include "host/session_port.h"
#include "support/bare_host.h"
#include "support/temp_dir.h"

namespace vormel::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Plays the session in these tests. Jobs answer from their own threads, so messages are collected
// under a mutex and tests wait for them by type and job instead of relying on arrival order.
class RecordingCtrl : public CtrlSender {
 public:
  // Parsing also checks the sender: text that is not JSON throws here. Returning true tells the
  // job that its message was delivered.
  bool writeJSON(const std::string& encoded) override {
    std::lock_guard lock(mu_);
    msgs_.push_back(json::parse(encoded));
    cv_.notify_all();
    return true;
  }
  // The first message of type (and job) not taken yet, waiting up to 10 s.
  std::optional<json> take(const std::string& type, const std::string& job = "") {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    // The predicate runs with the lock held and before any waiting, so a message that came earlier
    // is found at once. It removes the match before returning, so each message is handed out once,
    // and messages of other types or jobs stay for later calls.
    cv_.wait_for(lock, 10s, [&] {
      for (auto it = msgs_.begin(); it != msgs_.end(); ++it) {
        if ((*it)["type"] == type && (job.empty() || (*it)["jobId"] == job)) {
          found = *it;
          msgs_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // On a timeout the placeholder text makes the caller's comparison fail with a readable message
  // instead of dereferencing an empty optional.
  std::string errorFor(const std::string& job) {
    auto m = take("job-error", job);
    return m ? (*m)["reason"].get<std::string>() : "(no job-error)";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> msgs_;
};

// A session as the bulk routes see it: its feature state, whose sender is
// the test's. The routes touch nothing else of the port.
class BulkPort final : public SessionPort {
 public:
  BulkPort(std::shared_ptr<CtrlSender> ctrl, const HostContext& host)
      : host_(host), states_({FeatureStates::make<BulkState>}) {
    states_.get<BulkState>().ctrl = std::move(ctrl);
  }
  bool writeJSON(const json&) override { return unused(); }
  bool writeText(std::string) override { return unused(); }
  void sendError(const std::string&) override { unused(); }
  void writeActionResultMsg(const std::string&, const Error*, const std::string&) override { unused(); }
  bool writeAudio(std::vector<uint8_t>) override { return unused(); }
  bool writeClosed() const override { return unused(); }
  std::shared_ptr<const CaptureGeometry> geometry() const override {
    unused();
    return nullptr;
  }
  bool cloud() const override { return unused(); }
  TaskGroup& tasks() override {
    unused();
    return tasks_;
  }
  std::shared_ptr<SessionPort> self() override {
    unused();
    return nullptr;
  }
  const HostContext& host() const override { return host_; }

 protected:
  const FeatureStates& featureStates() const override { return states_; }

 private:
  static bool unused() {
    ADD_FAILURE() << "a bulk route used the session beyond its feature state";
    return false;
  }
  const HostContext& host_;
  FeatureStates states_;
  TaskGroup tasks_;
};

// Runs m's route from the bulk feature's list, as the session's reader
// would, for a session of `host` whose jobs reach it through c.
void dispatch(const std::shared_ptr<CtrlSender>& c, json m, const HostContext& host = testing::bareHost()) {
  const std::string raw = m.dump();
  const std::string type = m["type"].get<std::string>();
  BulkPort port(c, host);
  for (const RouteEntry& r : bulkRoutes()) {
    if (r.type == type) return r.handle(port, Incoming{type, m, raw});
  }
  ADD_FAILURE() << "no bulk route for " << type;
}

class BulkJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sel" / "sub");
    std::ofstream(dir_ / "sel" / "sub" / "f.txt") << "hello";
  }
  // Jobs are found by the address of their session, so both must be stopped while the sessions
  // still exist. This also runs before the members, and with them the temporary folder, are
  // destroyed.
  void TearDown() override {
    stopBulkJobsFor(a_.get());
    stopBulkJobsFor(b_.get());
  }
  // Zero for chunk and lanes leaves the choice to the host. The selection is a list holding the
  // one folder made in SetUp.
  json download(const std::string& id, int64_t chunk = 0, int lanes = 0) {
    return {{"type", "job-create"}, {"jobId", id}, {"direction", "download"},
            {"selection", {(dir_ / "sel").string()}}, {"chunkSize", chunk}, {"lanes", lanes}};
  }

  // tmp_ must stay above dir_: members are initialised in order of declaration, and dir_ takes its
  // path from tmp_.
  vormel::testing::TempDir tmp_{"vormel-bulkjobs"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<RecordingCtrl> a_ = std::make_shared<RecordingCtrl>();
  std::shared_ptr<RecordingCtrl> b_ = std::make_shared<RecordingCtrl>();
};

TEST_F(BulkJobs, CreateIsCheckedInOrder) {
  struct Case {
    json patch;
    std::string reason;
  } cases[] = {
      {{{"jobId", "short"}}, "invalid jobId"},
      {{{"jobId", "bad/id-123"}}, "invalid jobId"},
      {{{"lanes", 9}}, "lanes out of range"},
      {{{"lanes", -1}}, "lanes out of range"},
      {{{"direction", "sideways"}}, "unknown direction \"sideways\""},
      {{{"chunkSize", 65535}}, "chunkSize must be between 65536 and 8388608 (0 for the default)"},
      {{{"chunkSize", 8388609}}, "chunkSize must be between 65536 and 8388608 (0 for the default)"},
      {{{"chunkSize", -1}}, "chunkSize must be between 65536 and 8388608 (0 for the default)"},
  };
  // Each patch breaks one field of an otherwise valid request. The refusal carries the id that was
  // sent, even an invalid one, which is how errorFor finds it. A count of 0 shows that a refused
  // request leaves no job behind.
  for (const auto& c : cases) {
    json m = download("job-refused-1");
    m.update(c.patch);
    dispatch(a_, m);
    EXPECT_EQ(a_->errorFor(m["jobId"]), c.reason) << c.patch;
    EXPECT_EQ(countBulkJobsFor(a_.get()), 0);
  }
  // The limits themselves are accepted.
  for (int64_t chunk : {int64_t{0}, int64_t{65536}, int64_t{8388608}}) {
    // The three jobs stay open side by side, still below the limit of four per session. The
    // manifest page is the sign that a job was accepted and has scanned its selection.
    const std::string id = "job-chunk-" + std::to_string(chunk);
    dispatch(a_, download(id, chunk));
    EXPECT_TRUE(a_->take("job-manifest-page", id)) << chunk;
  }
}

TEST_F(BulkJobs, PerSessionLimitDuplicatesAndOwnership) {
  // Nobody accepts these manifests, so all four jobs stay open and fill the session's limit; the
  // fifth is refused by number alone, as its id is new.
  for (int i = 0; i < 4; ++i) dispatch(a_, download("job-limit-" + std::to_string(i)));
  dispatch(a_, download("job-limit-4"));
  EXPECT_EQ(a_->errorFor("job-limit-4"), "too many concurrent jobs for this session (4 of 4)");
  // Identifiers are unique across sessions; jobs belong to their session.
  dispatch(b_, download("job-limit-0"));
  // Session b has no jobs of its own, so this refusal can only come from the id held by session a.
  EXPECT_EQ(b_->errorFor("job-limit-0"), "job job-limit-0 already exists");
  dispatch(b_, {{"type", "job-pause"}, {"jobId", "job-limit-1"}});
  EXPECT_EQ(b_->errorFor("job-limit-1"), "job belongs to another session");
  dispatch(b_, {{"type", "job-pause"}, {"jobId", "job-nobody-1"}});
  EXPECT_EQ(b_->errorFor("job-nobody-1"), "unknown job");
  // When the session ends its jobs go, and their identifiers are free again.
  stopBulkJobsFor(a_.get());
  // The count is read without waiting: when stopBulkJobsFor returns, the session's jobs must
  // already be gone from the registry.
  EXPECT_EQ(countBulkJobsFor(a_.get()), 0);
  dispatch(b_, download("job-limit-0"));
  EXPECT_TRUE(b_->take("job-manifest-page", "job-limit-0"));
}

TEST_F(BulkJobs, DownloadSequenceErrors) {
  // "job-have" before "job-accept".
  dispatch(a_, download("job-early-have"));
  // Waiting for the manifest page puts the job at the point where it expects job-accept, so the
  // error below is about order and not about a job still scanning.
  ASSERT_TRUE(a_->take("job-manifest-page", "job-early-have"));
  dispatch(a_, {{"type", "job-have"}, {"jobId", "job-early-have"}, {"page", 0}, {"last", true}});
  EXPECT_EQ(a_->errorFor("job-early-have"), "job-have before the manifest was accepted");

  // Have pages out of order.
  dispatch(a_, download("job-have-order"));
  ASSERT_TRUE(a_->take("job-manifest-page", "job-have-order"));
  // A chunkSize of 0 agrees to whatever size the job has; the echo case further down covers a
  // different non-zero size.
  dispatch(a_, {{"type", "job-accept"}, {"jobId", "job-have-order"}, {"lanes", 2}, {"chunkSize", 0}});
  // Without "last" the list stays open and the job expects page 1 next, so page 2 is a gap.
  dispatch(a_, {{"type", "job-have"}, {"jobId", "job-have-order"}, {"page", 0}});
  dispatch(a_, {{"type", "job-have"}, {"jobId", "job-have-order"}, {"page", 2}, {"last", true}});
  EXPECT_EQ(a_->errorFor("job-have-order"), "job-have page 2 out of order (want 1)");

  // A chunk size other than the job's.
  dispatch(a_, download("job-chunk-echo", 65536));
  ASSERT_TRUE(a_->take("job-manifest-page", "job-chunk-echo"));
  dispatch(a_, {{"type", "job-accept"}, {"jobId", "job-chunk-echo"}, {"chunkSize", 131072}});
  EXPECT_EQ(a_->errorFor("job-chunk-echo"),
            "chunkSize is fixed at 65536 for this job; job-accept must echo it or send 0");

  // A manifest page sent to a download job.
  dispatch(a_, download("job-wrong-page"));
  ASSERT_TRUE(a_->take("job-manifest-page", "job-wrong-page"));
  dispatch(a_, {{"type", "job-manifest-page"}, {"jobId", "job-wrong-page"}, {"page", 0}, {"last", true}});
  EXPECT_EQ(a_->errorFor("job-wrong-page"), "manifest page for a job with no receiver");
}

TEST_F(BulkJobs, DownloadSelectionChecks) {
  // The two folders have different paths but the same last name, and that name alone decides the
  // clash.
  fs::create_directories(dir_ / "other" / "sel");
  dispatch(a_, {{"type", "job-create"}, {"jobId", "job-same-name"}, {"direction", "download"},
               {"selection", {(dir_ / "sel").string(), (dir_ / "other" / "sel").string()}}});
  EXPECT_EQ(a_->errorFor("job-same-name"), "two selected items are both named \"sel\"");
  dispatch(a_, {{"type", "job-create"}, {"jobId", "job-no-selection"}, {"direction", "download"}});
  EXPECT_EQ(a_->errorFor("job-no-selection"), "selection is required");
  // Empty folders only: published as directories, nothing to fetch.
  fs::create_directories(dir_ / "empty" / "inner");
  dispatch(a_, {{"type", "job-create"}, {"jobId", "job-empty-dirs"}, {"direction", "download"},
               {"selection", {(dir_ / "empty").string()}}});
  auto page = a_->take("job-manifest-page", "job-empty-dirs");
  ASSERT_TRUE(page);
  // The two directories are the selected folder itself and the one inside it.
  EXPECT_EQ((*page)["dirs"].size(), 2u) << *page;
}

// Upload jobs into dir_/dest, which already holds "x"; the manifest names x.
class BulkUploadConflicts : public BulkJobs {
 protected:
  void SetUp() override {
    BulkJobs::SetUp();
    fs::create_directories(dir_ / "dest");
    std::ofstream(dir_ / "dest" / "x") << "old";
  }
  // Starts the job (on `host`) and returns once the host asked about x.
  void startWithConflict(const std::string& id, const HostContext& host = testing::bareHost()) {
    dispatch(a_, {{"type", "job-create"}, {"jobId", id}, {"direction", "upload"},
                 {"destDir", (dir_ / "dest").string()}}, host);
    dispatch(a_, {{"type", "job-manifest-page"}, {"jobId", id}, {"page", 0},
                 {"files", {{{"idx", 0}, {"path", "x"}, {"size", 3}, {"mtime", 1600000000}}}}, {"last", true}});
    auto conflict = a_->take("job-conflict", id);
    ASSERT_TRUE(conflict);
    ASSERT_EQ((*conflict)["conflicts"].size(), 1u);
  }
};

TEST_F(BulkUploadConflicts, KeysThatAreNoIndexAreIgnored) {
  // A failed ASSERT inside the helper leaves only the helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(startWithConflict("job-bad-key"));
  // Index 0 is the only open conflict. Its answer must count although two unusable keys stand
  // beside it.
  dispatch(a_, {{"type", "job-conflict-response"}, {"jobId", "job-bad-key"},
               {"answers", {{"x", "skip"}, {"-1", "skip"}, {"0", "overwrite"}}}});
  auto accept = a_->take("job-accept", "job-bad-key");
  ASSERT_TRUE(accept);
  auto have = a_->take("job-have", "job-bad-key");
  ASSERT_TRUE(have);
  EXPECT_FALSE(have->contains("done")) << *have;  // x is to be sent: overwrite
}

TEST_F(BulkUploadConflicts, UnansweredConflictsAreSkippedAtTheBound) {
  HostContext impatient;
  impatient.bulkConflictWait = 50ms;
  ASSERT_NO_FATAL_FAILURE(startWithConflict("job-no-answer", impatient));
  // Nobody answers: x is skipped, and with nothing left to send the job ends.
  auto accept = a_->take("job-accept", "job-no-answer");
  ASSERT_TRUE(accept);
  auto have = a_->take("job-have", "job-no-answer");
  ASSERT_TRUE(have);
  EXPECT_EQ((*have)["done"], json::array({json::array({0, 0})})) << *have;
  auto done = a_->take("job-done", "job-no-answer");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->contains("errors")) << *done;
  std::ifstream in(dir_ / "dest" / "x");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

// A session whose queue is full: writeJSON holds the sender until released
// (or 5 s, as a real session gives up).
class BlockedCtrl : public CtrlSender {
 public:
  bool writeJSON(const std::string&) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, so left and release can run while the sender is held here. left_
    // is set only on the way out, which lets the test see whether the sender is still stuck.
    cv_.wait_for(lock, 5s, [&] { return released_; });
    left_ = true;
    return false;
  }
  void waitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  bool left() {
    std::lock_guard lock(mu_);
    return left_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false, left_ = false;
};

TEST_F(BulkJobs, ARefusalStuckInItsSessionBlocksNoLookup) {
  dispatch(a_, download("job-taken-1"));
  ASSERT_TRUE(a_->take("job-manifest-page", "job-taken-1"));
  auto blocked = std::make_shared<BlockedCtrl>();
  std::jthread creator([&] { dispatch(blocked, download("job-taken-1")); });
  blocked->waitEntered();
  // A lane looking up its job meanwhile gets it while the refusal still waits.
  EXPECT_NE(getBulkJob("job-taken-1"), nullptr);
  EXPECT_FALSE(blocked->left()) << "the lookup waited for the stuck refusal";
  blocked->release();
}

TEST_F(BulkJobs, UploadToAMissingFolderFails) {
  dispatch(a_, {{"type", "job-create"}, {"jobId", "job-up-missing"}, {"direction", "upload"},
               {"destDir", (dir_ / "missing").string()}});
  const std::string reason = a_->errorFor("job-up-missing");
  // Only the folder's name is looked for, so the rest of the wording may change.
  EXPECT_NE(reason.find("missing"), std::string::npos) << reason;
  // A failed job tears itself down and leaves the registry.
  for (int i = 0; i < 500 && countBulkJobsFor(a_.get()) != 0; ++i) std::this_thread::sleep_for(10ms);
  // The error can arrive before the job has left the registry, hence the polling above, up to 500
  // * 10 ms = 5 s.
  EXPECT_EQ(countBulkJobsFor(a_.get()), 0);
}

}  // namespace
}  // namespace vormel::host
