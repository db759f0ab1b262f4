// The supervisor loop with its console, workers and clock in the test's hands.
#include "platform/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <thread>

#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace vormel::platform {
namespace {

using namespace std::chrono_literals;

// The console and the workers as the loop sees them.
class World {
 public:
  // Each hook takes mu_, since the loop calls it on its own thread while the test thread sets and
  // reads the same fields. deps has to be filled in before start() passes it to the loop.
  World() {
    deps.exe = "/opt/vormel/vormel";
    deps.addr = "0.0.0.0:9000";
    deps.clock = clock;
    deps.uidFor = [this] {
      std::lock_guard lock(mu_);
      return console_;
    };
    deps.launch = [this](const std::string& exe, const std::string& addr, int64_t uid) -> Result<WorkerProcess> {
      std::lock_guard lock(mu_);
      EXPECT_EQ(exe, "/opt/vormel/vormel");
      EXPECT_EQ(addr, "0.0.0.0:9000");
      // A refused launch returns before launched_ and nextPid_ change, so a failed try uses up no
      // pid.
      if (launchFails_) return fail("no such program");
      launched_.push_back(uid);
      return WorkerProcess{nextPid_++};
    };
    deps.kill = [this](const WorkerProcess& w, int sig) -> Status {
      std::lock_guard lock(mu_);
      // The signal is recorded and waiters are woken before the set error is returned, so a
      // failing kill still shows in signals().
      signals_.push_back({w.pid, sig});
      changed_.notify_all();
      if (killError_ != 0) return fail(posixError("kill", killError_));
      return {};
    };
  }

  // To be called once per World: assigning a second thread to loop_ would first join the running
  // one. ended_ is set only after runDaemonSupervisor has returned, which is what waitEnded() and
  // the destructor go by.
  void start() {
    loop_ = std::jthread([this] {
      runDaemonSupervisor(inbox, deps);
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~World() {
    // Whatever state the test left: a stop, then the exit of every worker
    // ever started (the loop takes the one it waits for).
    if (loop_.joinable() && !ended()) {
      inbox.stop();
      int last = 0;
      {
        // The lock covers just this read. The posts below run without it, so the loop can still
        // take mu_ in its hooks. After two launches nextPid_ is 102 and exits are posted for 100
        // and 101.
        std::lock_guard lock(mu_);
        last = nextPid_;
      }
      for (int pid = 100; pid < last; ++pid) inbox.workerExited(pid, "signal: killed");
    }
  }

  void setConsole(int64_t uid) {
    std::lock_guard lock(mu_);
    console_ = uid;
  }
  // The uid is set before the tick is posted, so the loop finds it when it asks. Waiting until the
  // tick is handled lets a test check launched() and signals() right afterwards without sleeping.
  void tick(int64_t uid) {
    setConsole(uid);
    inbox.tick();
    inbox.waitHandled();
  }
  // For exits after which the loop goes on. Where the exit ends the loop, the tests post to the
  // inbox themselves and use waitEnded().
  void exited(int pid, const std::string& result = "exit status 0") {
    inbox.workerExited(pid, result);
    inbox.waitHandled();
  }
  void failLaunch(bool f) {
    std::lock_guard lock(mu_);
    launchFails_ = f;
  }
  void failKill(int err) {
    std::lock_guard lock(mu_);
    killError_ = err;
  }
  std::vector<int64_t> launched() {
    std::lock_guard lock(mu_);
    return launched_;
  }
  std::vector<std::pair<int, int>> signals() {
    std::lock_guard lock(mu_);
    return signals_;
  }
  // For signals that come from moving the clock, where no inbox event exists to wait for. A signal
  // recorded before the call counts too. There is no time limit, so a signal that never comes
  // hangs the test.
  void waitSignals(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return signals_.size() >= n; });
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  void waitEnded() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ended_; });
  }

  // The same object as deps.clock, so advancing it here moves the time the loop sees.
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  SupervisorInbox inbox;
  SupervisorDeps deps;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // -1 stands for the login window, with no user logged in.
  int64_t console_ = -1;
  bool launchFails_ = false;
  // The errno value that deps.kill reports; 0 lets it succeed.
  int killError_ = 0;
  // Counts up from 100 with each successful launch, so tests can name workers by order: the first
  // is 100, the second 101.
  int nextPid_ = 100;
  bool ended_ = false;
  std::vector<int64_t> launched_;
  std::vector<std::pair<int, int>> signals_;
  // Declared last so that it is destroyed, and thereby joined, first, while the inbox, the hooks
  // and mu_ still exist for the loop.
  std::jthread loop_;
};

TEST(Supervisor, LoginWindowStartsNothingAndLogsNothing) {
  // Declared before the World, so it outlives the loop thread and can take in whatever that thread
  // logs last.
  testing::LogCapture logs;
  World w;
  w.start();
  for (int i = 0; i < 3; ++i) w.tick(-1);
  EXPECT_TRUE(w.launched().empty());
  EXPECT_FALSE(logs.has("console uid"));
  EXPECT_FALSE(logs.has("worker"));
}

TEST(Supervisor, LoginStartsOneWorkerForTheUser) {
  testing::LogCapture logs;
  World w;
  w.start();
  w.tick(-1);
  w.tick(501);
  EXPECT_EQ(w.launched(), std::vector<int64_t>{501});
  EXPECT_TRUE(logs.has("console uid: -1 \u2192 501"));
  EXPECT_TRUE(logs.has("worker pid=100 uid=501"));
  w.tick(501);
  w.tick(501);
  EXPECT_EQ(w.launched().size(), 1u);  // still the one worker
  // Four ticks gave one line: only the step from -1 to 501 counts as a change.
  EXPECT_EQ(logs.count("console uid"), 1);
  EXPECT_TRUE(w.signals().empty());
}

TEST(Supervisor, UserSwitchStopsTheWorkerAndStartsTheNextAfterItsExit) {
  testing::LogCapture logs;
  World w;
  w.start();
  w.tick(501);
  w.tick(502);
  EXPECT_TRUE(logs.has("console uid: 501 \u2192 502"));
  ASSERT_EQ(w.signals(), (std::vector<std::pair<int, int>>{{100, SIGTERM}}));
  w.tick(502);  // the old worker has not ended yet: nothing new
  EXPECT_EQ(w.launched(), std::vector<int64_t>{501});
  EXPECT_EQ(w.signals().size(), 1u);
  w.exited(100, "signal: terminated");
  EXPECT_TRUE(logs.has("worker pid=100 exited: signal: terminated"));
  EXPECT_EQ(w.launched(), std::vector<int64_t>{501});  // waits for the next tick
  w.tick(502);
  EXPECT_EQ(w.launched(), (std::vector<int64_t>{501, 502}));
  // The grace timer went with the exit: no kill however long we wait.
  w.clock->advance(10s);
  // Gives the loop a turn at the new time; without it the check below could pass before the loop
  // had looked at the clock.
  w.tick(502);
  EXPECT_EQ(w.signals().size(), 1u);
}

TEST(Supervisor, LogoutStopsTheWorker) {
  World w;
  w.start();
  w.tick(501);
  w.tick(-1);
  EXPECT_EQ(w.signals(), (std::vector<std::pair<int, int>>{{100, SIGTERM}}));
  w.exited(100);
  w.tick(-1);
  EXPECT_EQ(w.launched().size(), 1u);
}

TEST(Supervisor, WorkerIgnoringTermIsKilledAfterTheGrace) {
  testing::LogCapture logs;
  World w;
  w.start();
  w.tick(501);
  w.tick(502);
  // At 1900 ms there is still only the SIGTERM. The next 100 ms make 2000 ms in all, by which the
  // SIGKILL has to come.
  w.clock->advance(1900ms);
  w.tick(502);
  EXPECT_EQ(w.signals().size(), 1u);
  w.clock->advance(100ms);
  w.waitSignals(2);
  EXPECT_EQ(w.signals()[1], (std::pair<int, int>{100, SIGKILL}));
  w.exited(100, "signal: killed");
  EXPECT_TRUE(logs.has("worker pid=100 exited: signal: killed"));
  w.tick(502);
  EXPECT_EQ(w.launched(), (std::vector<int64_t>{501, 502}));
}

TEST(Supervisor, CrashedWorkerIsStartedAgainAtEveryTick) {
  World w;
  w.start();
  w.tick(501);
  // Pids 100, 101 and 102 end in turn, each followed by one tick, which with the first start makes
  // four launches. The clock never moves, so a restart may not depend on a delay.
  for (int pid = 100; pid < 103; ++pid) {
    w.exited(pid, "exit status 2");
    w.tick(501);
  }
  EXPECT_EQ(w.launched(), (std::vector<int64_t>{501, 501, 501, 501}));
  EXPECT_TRUE(w.signals().empty());
}

TEST(Supervisor, FailedStartIsLoggedAndRetried) {
  testing::LogCapture logs;
  World w;
  w.start();
  w.failLaunch(true);
  w.tick(501);
  EXPECT_TRUE(logs.has("spawn worker: no such program"));
  w.failLaunch(false);
  w.tick(501);
  EXPECT_EQ(w.launched(), std::vector<int64_t>{501});
  // The retry follows from there being no worker, not from a new uid, so the change is logged at
  // the first tick only.
  EXPECT_EQ(logs.count("console uid"), 1);
}

TEST(Supervisor, SwitchBackWhileStoppingStartsTheUserAgainAfterTheExit) {
  World w;
  w.start();
  w.tick(501);
  w.tick(502);  // SIGTERM to 501's worker
  w.tick(501);  // back before it has ended: no second signal, no new worker
  EXPECT_EQ(w.signals().size(), 1u);
  w.exited(100);
  w.tick(501);
  EXPECT_EQ(w.launched(), (std::vector<int64_t>{501, 501}));
}

TEST(Supervisor, StopWithoutWorkerEndsAtOnce) {
  World w;
  w.start();
  w.tick(-1);
  w.inbox.stop();
  w.waitEnded();
  EXPECT_TRUE(w.signals().empty());
}

TEST(Supervisor, StopWithWorkerTerminatesKillsAndEndsAfterTheExit) {
  World w;
  w.start();
  w.tick(501);
  w.inbox.stop();
  w.inbox.waitHandled();
  EXPECT_EQ(w.signals(), (std::vector<std::pair<int, int>>{{100, SIGTERM}}));
  w.inbox.stop();  // a second stop is not read again
  w.tick(502);     // ticks while shutting down are ignored
  EXPECT_EQ(w.launched(), std::vector<int64_t>{501});
  EXPECT_EQ(w.signals().size(), 1u);
  EXPECT_FALSE(w.ended());
  w.clock->advance(2s);
  w.waitSignals(2);
  EXPECT_EQ(w.signals()[1], (std::pair<int, int>{100, SIGKILL}));
  // Sending SIGKILL is not enough to end the loop; it stays until the worker's exit is reported.
  EXPECT_FALSE(w.ended());
  w.inbox.workerExited(100, "signal: killed");
  w.waitEnded();
}

TEST(Supervisor, StopDuringAStopSendsNoSecondTerm) {
  World w;
  w.start();
  w.tick(501);
  w.tick(-1);
  // The logout has already sent SIGTERM, so the stop only has to wait for the same worker's exit.
  w.inbox.stop();
  w.inbox.waitHandled();
  EXPECT_EQ(w.signals().size(), 1u);
  w.inbox.workerExited(100, "exit status 0");
  w.waitEnded();
}

TEST(Supervisor, FailedSignalsAreLoggedUnlessTheWorkerIsGone) {
  struct Case {
    int err;
    bool logged;
  } cases[] = {{EPERM, true}, {ESRCH, false}};
  for (auto c : cases) {
    testing::LogCapture logs;
    World w;
    w.start();
    w.tick(501);
    // Set after the launch and before the logout, so that the SIGTERM is the call that fails.
    w.failKill(c.err);
    w.tick(-1);
    EXPECT_EQ(logs.has("signal worker pid=100: kill: "), c.logged) << c.err;
    w.exited(100);
  }
}

}  // namespace
}  // namespace vormel::platform
