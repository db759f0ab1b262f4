// The shell registry with real bash and zsh on real pseudo-terminals, and
// the grace timer with a scripted terminal factory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "host/shell/shell.h"
#include "platform/linux/pty.h"
#include "host/shell/shell_markers.h"
#include "support/manual_clock.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shells start from an empty home: no personal start-up files, and the
// journal of process groups lands in the test's own cache folder.
const fs::path& testHome() {
  static const fs::path home = [] {
    fs::path p = fs::temp_directory_path() / ("vormel-shell-test-" + std::to_string(::getpid()));
    fs::create_directories(p / "cache");
    std::ofstream(p / ".zshrc") << "";
    std::ofstream(p / ".bashrc") << "";
    ::setenv("HOME", p.c_str(), 1);
    ::setenv("ZDOTDIR", p.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (p / "cache").c_str(), 1);
    return p;
  }();
  return home;
}

class RealShell : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    testHome();
    ASSERT_EQ(::access(GetParam(), X_OK), 0) << GetParam() << " is not installed (scripts/deps.sh installs it)";
    auto o = reg_.open(GetParam());
    ASSERT_TRUE(o) << o.error().message();
    id_ = o->id;
    EXPECT_EQ(o->shell, GetParam());
    // The first command also waits for the shell's start-up, which on a
    // loaded machine can outlast the quiet period.
    auto r = exec("true");
    if (!r.exit) r = readToEnd();
    ASSERT_EQ(r.exit, 0) << r.output;
  }
  ShellOutput exec(const std::string& cmd, Registry::Duration quiesce = 2s, Registry::Duration cap = 15s) {
    auto r = reg_.exec(id_, cmd, quiesce, cap);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ShellOutput{};
  }
  // Reads until a marker arrives or the shell ends.
  ShellOutput readToEnd() {
    ShellOutput all;
    for (int i = 0; i < 40; ++i) {
      auto r = reg_.read(id_, 1s);
      EXPECT_TRUE(r);
      all.output += r->output;
      all.exit = r->exit;
      all.running = r->running;
      if (!r->running) break;
    }
    return all;
  }
  Registry reg_{vormel::platform::newPty};
  std::string id_;
};

TEST_P(RealShell, ExitStatusesOutputAndFiltering) {
  struct Case {
    std::string cmd;
    int exit;
    std::string want;     // contained in the output
    std::string notWant;  // absent from the output
  } cases[] = {
      {"true", 0, "", "@@VORMELDONE:0@@"},
      {"(exit 3)", 3, "", ""},
      {"echo hello", 0, "hello\n", "\r"},
      {"printf '\\033[31mred\\033[0m\\r\\n'", 0, "red\n", "\x1b"},
      {"printf '\\033]0;window title\\007after\\n'", 0, "after\n", "window title\x07"},
      {"printf 'neg @@VORMELDONE:-%s@@ end\\n' 5", 0, "neg @@VORMELDONE:-5@@ end\n", ""},
      {"sh -c 'exit 255'", 255, "", ""},
  };
  for (auto& c : cases) {
    auto r = exec(c.cmd);
    EXPECT_FALSE(r.running) << c.cmd;
    EXPECT_EQ(r.exit, c.exit) << c.cmd << "\n" << r.output;
    EXPECT_EQ(r.via, "marker");
    if (!c.want.empty()) EXPECT_NE(r.output.find(c.want), std::string::npos) << c.cmd << "\n" << r.output;
    if (!c.notWant.empty()) EXPECT_EQ(r.output.find(c.notWant), std::string::npos) << c.cmd << "\n" << r.output;
    // The echo of the wrapped line (with its marker printf) counts nothing;
    // it is stripped where the terminal echoed it verbatim (a line editor's
    // redraw can leave it in).
  }
}

TEST_P(RealShell, CommandLongerThanTheCapIsBusyUntilReadToItsMarker) {
  auto r = exec("for i in 1 2 3 4 5 6; do echo tick$i; sleep 0.4; done; (exit 4)", 5s, 600ms);
  EXPECT_TRUE(r.running);
  EXPECT_FALSE(r.exit);
  auto busy = reg_.exec(id_, "echo again", 2s, 5s);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(kTerminalBusy));
  EXPECT_TRUE(busy.error().message().starts_with("terminal busy: the previous command is still running \u2014"));
  auto rest = readToEnd();
  EXPECT_FALSE(rest.running);
  EXPECT_EQ(rest.exit, 4);
  std::string all = r.output + rest.output;
  for (int i = 1; i <= 6; ++i) EXPECT_NE(all.find("tick" + std::to_string(i) + "\n"), std::string::npos) << all;
  EXPECT_EQ(exec("echo again").exit, 0);
}

TEST_P(RealShell, CtrlCClearsBusy) {
  auto r = exec("sleep 30", 2s, 300ms);
  EXPECT_TRUE(r.running);
  auto in = reg_.input(id_, "", true, false, 300ms, 2s);
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->running);
  auto after = exec("echo back");
  EXPECT_EQ(after.exit, 0);
  EXPECT_NE(after.output.find("back\n"), std::string::npos);
}

TEST_P(RealShell, InputAnswersAPrompt) {
  auto r = exec("read -r answer; echo got:$answer", 300ms, 1s);
  EXPECT_TRUE(r.running);
  auto in = reg_.input(id_, "yes", false, true, 800ms, 5s);
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->running);
  EXPECT_EQ(in->exit, 0);
  EXPECT_NE(in->output.find("got:yes"), std::string::npos) << in->output;
}

TEST_P(RealShell, UnbalancedQuoteWarnsAndRecoveryDiscardsTheOutput) {
  auto r = exec("echo \"unbalanced", 1500ms, 5s);
  EXPECT_FALSE(r.running);
  EXPECT_FALSE(r.exit);
  EXPECT_TRUE(r.output.ends_with(kContPromptWarning)) << r.output;
  auto next = exec("echo recovered");
  EXPECT_EQ(next.exit, 0);
  EXPECT_NE(next.output.find("recovered\n"), std::string::npos);
  EXPECT_EQ(next.output.find("unbalanced"), std::string::npos) << next.output;
}

TEST_P(RealShell, SyntaxErrorWarns) {
  auto r = exec("echo )", 1500ms, 5s);
  EXPECT_FALSE(r.running);
  EXPECT_FALSE(r.exit);
  EXPECT_TRUE(r.output.ends_with(kParseErrorWarning)) << r.output;
  EXPECT_EQ(exec("echo fine").exit, 0);
}

TEST_P(RealShell, ShellThatExitsReportsNotRunning) {
  auto r = exec("exit 0", 2s, 10s);
  EXPECT_FALSE(r.running);
  EXPECT_FALSE(r.exit);
  auto l = reg_.list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_FALSE(l[0].running);
  auto rd = reg_.read(id_, 200ms);
  ASSERT_TRUE(rd);
  EXPECT_FALSE(rd->running);
  EXPECT_TRUE(reg_.close(id_));
}

// A program that never reads its input (and has the terminal out of
// canonical mode, so the terminal holds back what it cannot queue rather than
// dropping it): a large input waits for room, and gives up when its session
// ends or when Ctrl+C comes, which then still reaches the program.
TEST_P(RealShell, LargeInputToAProgramThatDoesNotReadGivesUp) {
  const std::string big(kMaxShellText, 'x');
  // Generous caps: only Ctrl+C or the stop request may end these writes.
  auto largeInput = [&](std::stop_token stop) {
    return std::async(std::launch::async, [&, stop] { return reg_.input(id_, big, false, false, 800ms, 10min, stop); });
  };
  auto t = reg_.get(id_);
  ASSERT_TRUE(t);

  // Ctrl+C while the input is being written.
  auto r = exec("stty -icanon; sleep 1000", 300ms, 1s);
  ASSERT_TRUE(r.running) << r.output;
  const int64_t tip = t->buf.tip();
  auto pending = largeInput({});
  // The terminal echoes what it queues: once the echo shows, the write is
  // under way, and it cannot finish, the input being far larger than the
  // queue.
  for (int i = 0; i < 3000 && t->buf.tip() < tip + 1000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(t->buf.tip(), tip + 1000);
  auto ctrlC = reg_.input(id_, "", true, false, 300ms, 5s);
  ASSERT_TRUE(ctrlC) << ctrlC.error().message();
  EXPECT_FALSE(ctrlC->running);
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "Ctrl+C did not end the pending write";
  auto interrupted = pending.get();
  ASSERT_FALSE(interrupted);
  EXPECT_NE(interrupted.error().message().find("interrupted"), std::string::npos) << interrupted.error().message();
  // sleep was interrupted, and the unread input was discarded with it.
  auto after = exec("echo back");
  EXPECT_EQ(after.exit, 0) << after.output;
  EXPECT_NE(after.output.find("back\n"), std::string::npos) << after.output;
  EXPECT_EQ(after.output.find("xxxxxxxx"), std::string::npos) << after.output;

  // The session ends while the input is being written (or before it starts:
  // either way the write returns).
  r = exec("stty -icanon; sleep 1000", 300ms, 1s);
  ASSERT_TRUE(r.running) << r.output;
  std::stop_source session;
  pending = largeInput(session.get_token());
  session.request_stop();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "the write ignored the session's end";
  auto stopped = pending.get();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("stopped"), std::string::npos) << stopped.error().message();
  ASSERT_TRUE(reg_.input(id_, "", true, false, 300ms, 5s));
  EXPECT_EQ(exec("echo back").exit, 0);
}

// The requesting session ends while a command runs: the partial output says
// nothing about the shell, so the terminal is left busy with its command.
// The next command is refused rather than sending Ctrl+C into it.
TEST_P(RealShell, SessionEndDuringACommandLeavesTheTerminalAlone) {
  const fs::path go = testHome() / ("go-" + std::string(GetParam()).substr(GetParam()[1] == 'b' ? 5 : 9));
  fs::remove(go);
  auto t = reg_.get(id_);
  ASSERT_TRUE(t);
  // Output heard, shown or not (the echo of the line is not shown).
  auto heard = [&] {
    std::lock_guard lock(t->mu);
    return t->heard;
  };
  const uint64_t heardBefore = heard();
  std::stop_source session;
  // The echo of the line mentions a syntax error, which the prompt checks
  // would take for a failed parse.
  auto pending = std::async(std::launch::async, [&] {
    return reg_.exec(id_, "while [ ! -e " + go.string() + " ]; do sleep 0.05; done; : syntax error; echo finished", 2s,
                    10min, session.get_token());
  });
  for (int i = 0; i < 3000 && heard() == heardBefore; ++i) std::this_thread::sleep_for(10ms);
  session.request_stop();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->running);
  EXPECT_FALSE(r->exit);

  auto next = reg_.exec(id_, "echo next", 2s, 5s);
  ASSERT_FALSE(next) << next->output;
  EXPECT_TRUE(next.error().is(kTerminalBusy));
  std::ofstream(go) << "";
  auto rest = readToEnd();
  EXPECT_EQ(rest.exit, 0) << rest.output;
  EXPECT_NE(rest.output.find("finished\n"), std::string::npos) << rest.output;
  fs::remove(go);
}

INSTANTIATE_TEST_SUITE_P(Shells, RealShell, ::testing::Values("/bin/bash", "/usr/bin/zsh"),
                         [](const auto& info) { return std::string(info.param).substr(info.param[1] == 'b' ? 5 : 9); });

TEST(ShellRegistry, OpenDefaultsUnknownIdsAndClosing) {
  testHome();
  Registry reg(vormel::platform::newPty);
  const char* saved = std::getenv("SHELL");
  std::string savedShell = saved != nullptr ? saved : "";
  ::unsetenv("SHELL");
  auto o = reg.open("");
  if (!savedShell.empty()) ::setenv("SHELL", savedShell.c_str(), 1);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->shell, "/bin/bash");
  EXPECT_EQ(o->id.size(), 36u);
  EXPECT_EQ(o->id[14], '4');

  auto bad = reg.open("/nonexistent/shell");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("/nonexistent/shell"), std::string::npos);
  EXPECT_EQ(reg.list().size(), 1u);

  EXPECT_EQ(reg.exec("nope", "true", 1s, 1s).error().message(), "no such terminal");
  EXPECT_EQ(reg.read("nope", 1s).error().message(), "no such terminal");
  EXPECT_EQ(reg.input("nope", "x", false, true, 1s, 1s).error().message(), "no such terminal");
  EXPECT_EQ(reg.close("nope").error().message(), "no such terminal");

  auto o2 = reg.open("/usr/bin/zsh");
  ASSERT_TRUE(o2);
  EXPECT_EQ(reg.list().size(), 2u);
  EXPECT_TRUE(reg.close(o->id));
  EXPECT_EQ(reg.list().size(), 1u);
  reg.killAll();
  reg.killAll();
  EXPECT_TRUE(reg.list().empty());
}

// How many fake terminals were killed; tests wait for a count.
class KillCount {
 public:
  void add() {
    std::lock_guard l(mu_);
    ++n_;
    cv_.notify_all();
  }
  int count() {
    std::lock_guard l(mu_);
    return n_;
  }
  bool waitFor(int n) {
    std::unique_lock l(mu_);
    // A guard against a hang only: the timer runs on the manual clock.
    return cv_.wait_for(l, 60s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A terminal that never prints and counts kills.
class FakePty : public PtyProc {
 public:
  explicit FakePty(std::shared_ptr<KillCount> kills) : kills_(std::move(kills)) {}
  Status write(std::string_view, Deadline, std::stop_token) override { return {}; }
  void kill() override {
    std::lock_guard l(mu_);
    if (!killed_) kills_->add();
    killed_ = true;
    cv_.notify_all();
  }
  int wait() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return killed_; });
    return -1;
  }
  pid_t pgid() const override { return 0; }

 private:
  std::shared_ptr<KillCount> kills_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool killed_ = false;
};

// The grace timer runs on a manual clock: the real five minutes pass in an
// instant, and every check follows the timer's own wait.
struct FakeShells {
  std::shared_ptr<KillCount> kills = std::make_shared<KillCount>();
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  Registry reg{[k = kills](const std::string&, OutputSink) -> Result<Spawned> {
                 return Spawned{std::make_unique<FakePty>(k), "/bin/fake"};
               },
               clock};
};

TEST(ShellGrace, SessionEndKillsAfterTheGraceUnlessASessionStarts) {
  FakeShells f;
  uint64_t first = f.reg.cancelGrace();
  ASSERT_TRUE(f.reg.open(""));
  ASSERT_TRUE(f.reg.open(""));
  // The session ends; a new one starts before the grace period is over.
  f.reg.armGrace(kShellGrace, first);
  EXPECT_TRUE(f.reg.graceArmed());
  f.clock->waitForWaiters(1);
  f.clock->advance(kShellGrace - 1s);
  f.clock->waitForWaiters(1);
  uint64_t second = f.reg.cancelGrace();  // joins the timer
  EXPECT_FALSE(f.reg.graceArmed());
  f.clock->advance(2 * kShellGrace);
  EXPECT_EQ(f.reg.list().size(), 2u);
  EXPECT_EQ(f.kills->count(), 0);
  // That session ends too and nobody comes back: the shells go exactly
  // when the grace period is over.
  f.reg.armGrace(kShellGrace, second);
  f.clock->waitForWaiters(1);
  f.clock->advance(kShellGrace - 1ms);
  f.clock->waitForWaiters(1);
  EXPECT_EQ(f.kills->count(), 0);
  f.clock->advance(1ms);
  ASSERT_TRUE(f.kills->waitFor(2));
  EXPECT_TRUE(f.reg.list().empty());
}

TEST(ShellGrace, ReplacedSessionNeverArmsOverItsSuccessor) {
  FakeShells f;
  uint64_t old = f.reg.cancelGrace();
  ASSERT_TRUE(f.reg.open(""));
  // A newer session starts, then the replaced session's teardown runs.
  uint64_t newer = f.reg.cancelGrace();
  f.reg.armGrace(kShellGrace, old);
  EXPECT_FALSE(f.reg.graceArmed());
  f.clock->advance(2 * kShellGrace);
  EXPECT_EQ(f.reg.list().size(), 1u);
  EXPECT_EQ(f.kills->count(), 0);
  // Re-arming replaces a pending timer rather than adding one: the first,
  // shorter arm no longer counts.
  f.reg.armGrace(10s, newer);
  f.reg.armGrace(kShellGrace, newer);
  f.clock->waitForWaiters(1);
  f.clock->advance(10s);
  f.clock->waitForWaiters(1);
  EXPECT_EQ(f.kills->count(), 0);
  f.clock->advance(kShellGrace - 10s);
  ASSERT_TRUE(f.kills->waitFor(1));
  EXPECT_TRUE(f.reg.list().empty());
}

TEST(ShellGrace, StoppedRegistryNeitherKillsNorArmsAgain) {
  FakeShells f;
  uint64_t gen = f.reg.cancelGrace();
  ASSERT_TRUE(f.reg.open(""));
  f.reg.armGrace(kShellGrace, gen);
  f.clock->waitForWaiters(1);
  // The owner's shutdown: the stop wakes the pending timer at once (the
  // manual clock never reaches its deadline), and it kills nothing.
  f.reg.requestStop();
  f.reg.join();
  EXPECT_FALSE(f.reg.graceArmed());
  f.reg.armGrace(1s, gen);
  EXPECT_FALSE(f.reg.graceArmed());
  f.clock->advance(2 * kShellGrace);
  EXPECT_EQ(f.kills->count(), 0);
  EXPECT_EQ(f.reg.list().size(), 1u);
}

}  // namespace
}  // namespace vormel::host
