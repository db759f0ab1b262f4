// The journal of shell process groups and the start-up sweep, including a
// recorded id that now belongs to a process the host did not start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/shell/shell.h"
#include "platform/linux/pty.h"
#include "host/shell/shell_sweep.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set before anything computes the journal path.
const fs::path& cacheHome() {
  static const fs::path dir = [] {
    fs::path p = fs::temp_directory_path() / ("vormel-sweep-test-" + std::to_string(::getpid()));
    fs::create_directories(p);
    ::setenv("XDG_CACHE_HOME", p.c_str(), 1);
    ::setenv("HOME", p.c_str(), 1);
    std::ofstream(p / ".bashrc") << "";
    return p;
  }();
  return dir;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ShellSweep, StaleTargetsFromTheJournal) {
  struct Case {
    std::string journal;
    std::vector<pid_t> killed;
  } cases[] = {
      {"+10\n+11\n-10\n", {11}},
      {"+10\n-10\n+10\n", {10, 10}},
      {"+10\n+10\n", {10}},
      {"x5\n+\n+abc\n+-3\n+12\n-\n", {12}},
      {"+7", {7}},  // a last line without its line feed still counts
      {"", {}},
  };
  fs::path path = cacheHome() / "journal-case";
  for (auto& c : cases) {
    std::ofstream(path) << c.journal;
    SweepState s(path.string());
    std::vector<pid_t> killed;
    s.sweep([&](const ShellRecord& r) { killed.push_back(r.pgid); });
    EXPECT_EQ(killed, c.killed) << c.journal;
    EXPECT_EQ(fs::file_size(path), 0u) << c.journal;
  }
  SweepState missing((cacheHome() / "no-such-journal").string());
  int calls = 0;
  missing.sweep([&](const ShellRecord&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ShellSweep, RecordIdentitiesFromTheJournal) {
  struct Case {
    std::string line;
    ShellRecord want;
  } cases[] = {
      {"+10 4567 0f1e-2d3c", {10, 4567, "0f1e-2d3c"}},
      {"+10", {10, 0, ""}},  // an older version's line
      {"+10 4567", {10, 0, ""}},
      {"+10 0 0f1e", {10, 0, ""}},
      {"+10 x 0f1e", {10, 0, ""}},
      {"+10 4567 BOOT", {10, 0, ""}},
      {"+10 4567 0f1e extra", {10, 0, ""}},
      {"+10 99999999999999999999999 0f1e", {10, 0, ""}},
  };
  fs::path path = cacheHome() / "journal-records";
  for (auto& c : cases) {
    std::ofstream(path) << c.line << "\n";
    SweepState s(path.string());
    auto got = s.staleTargets();
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0], c.want) << c.line;
    EXPECT_EQ(got[0].hasIdentity(), !c.want.bootId.empty()) << c.line;
  }
}

TEST(ShellSweep, JournalIsPrivateAndAppendOnly) {
  fs::path path = cacheHome() / "journal-append";
  fs::remove(path);
  SweepState s(path.string());
  s.add(ShellRecord{42, 0, ""});
  s.add(ShellRecord{43, 812, "b0-07"});
  s.remove(42);
  s.remove(42);
  EXPECT_EQ(readAll(path.string()), "+42\n+43 812 b0-07\n-42\n-42\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.staleTargets(), (std::vector<ShellRecord>{{43, 812, "b0-07"}}));
}

TEST(ShellSweep, JournalPathFallsBackToTheTemporaryDirectory) {
  cacheHome();
  EXPECT_EQ(shellStatePath(), (cacheHome() / "vormel-shell-pids").string());
  std::string home = std::getenv("HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CACHE_HOME");
  // With no home at all cacheDir() is empty; the account database may still
  // name one, so only the no-home form is checked when it applies.
  ::setenv("TMPDIR", "/var/tmp", 1);
  std::string p = shellStatePath();
  EXPECT_TRUE(p == "/var/tmp/vormel-shell-pids" || p.ends_with("/vormel-shell-pids")) << p;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cacheHome().c_str(), 1);
  ::unsetenv("TMPDIR");
}

TEST(ShellSweep, JournalCreatesAMissingCacheFolderPrivately) {
  cacheHome();
  const fs::path home = cacheHome() / "fresh-home";
  fs::remove_all(home);
  fs::create_directories(home);  // an account that never had ~/.cache
  std::string savedHome = std::getenv("HOME");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
  const std::string path = shellStatePath();
  ::setenv("HOME", savedHome.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cacheHome().c_str(), 1);
  ASSERT_EQ(path, (home / ".cache" / "vormel-shell-pids").string());

  SweepState s(path);
  s.add(ShellRecord{77, 0, ""});
  EXPECT_EQ(readAll(path), "+77\n");
  struct stat st {};
  ASSERT_EQ(::stat((home / ".cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s.staleTargets().size(), 1u);
}

bool alive(pid_t pid) {
  // A zombie counts as gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

bool waitGone(pid_t pid) {
  for (int i = 0; i < 300 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

TEST(ShellSweep, KillsOurShellButNeverAProcessThatReusedTheId) {
  cacheHome();
  const std::string journal = shellSweep().path();
  std::ofstream(journal, std::ios::trunc) << "";
  auto shell = vormel::platform::newPty("/bin/bash", [](std::string_view) {});
  ASSERT_TRUE(shell) << shell.error().message();
  const pid_t pgid = shell->pty->pgid();
  ASSERT_GT(pgid, 0);
  auto recorded = shellSweep().staleTargets();
  ASSERT_EQ(recorded.size(), 1u) << readAll(journal);
  const ShellRecord ours = recorded[0];
  EXPECT_EQ(ours.pgid, pgid);
  EXPECT_TRUE(ours.hasIdentity()) << readAll(journal);
  EXPECT_EQ(ours.bootId, bootId());
  EXPECT_EQ(sessionMembers(ours), std::vector<pid_t>{pgid});

  // The same id recorded for another process: one that started at another
  // time (the id was reused), one from another boot, and a line without an
  // identity. The live session leader behind the id is a decoy each time.
  const std::string id = std::to_string(pgid);
  for (std::string line : {"+" + id + " " + std::to_string(ours.startTicks + 1) + " " + ours.bootId,
                           "+" + id + " " + std::to_string(ours.startTicks) + " 00000000-0000-0000-0000-000000000000",
                           "+" + id}) {
    std::ofstream(journal, std::ios::trunc) << line << "\n";
    sweepStaleShells();
    EXPECT_TRUE(alive(pgid)) << line;
    EXPECT_EQ(fs::file_size(journal), 0u) << line;
  }

  // A process in a session of its own whose id the journal holds with
  // another start.
  pid_t decoy = ::fork();
  if (decoy == 0) {
    ::setsid();
    ::pause();
    _exit(0);
  }
  auto decoyRec = processRecord(decoy);
  ASSERT_TRUE(decoyRec);
  std::ofstream(journal, std::ios::trunc) << "+" << decoy << " " << decoyRec->startTicks - 1 << " " << bootId() << "\n";
  sweepStaleShells();
  EXPECT_TRUE(alive(decoy));
  ::kill(decoy, SIGKILL);
  ::waitpid(decoy, nullptr, 0);

  // The shell's own record: swept.
  std::ofstream(journal, std::ios::trunc) << "";
  shellSweep().add(ours);
  sweepStaleShells();
  EXPECT_TRUE(waitGone(pgid));
  EXPECT_EQ(shell->pty->wait(), -1);
  // The sweep emptied the journal; the reaped shell then recorded its end.
  EXPECT_EQ(readAll(journal), "-" + id + "\n");
}

// What a host killed with SIGKILL leaves: its terminals' controlling sides
// close, the shells die of the hang-up, and a job that ignores SIGHUP keeps
// running, in the shell's session but without a terminal. The sweep finds it
// through the session.
TEST(ShellSweep, SweepsAJobThatOutlivedItsHungUpShell) {
  cacheHome();
  const fs::path pidFile = cacheHome() / "leftover-pid";
  fs::remove(pidFile);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slaveName = ::ptsname(master);
  const std::string script = "(trap '' HUP; exec sleep 1000) & echo $! > " + pidFile.string() + ".tmp; mv " +
                             pidFile.string() + ".tmp " + pidFile.string() + "; wait";
  pid_t shell = ::fork();
  if (shell == 0) {
    ::setsid();
    int slave = ::open(slaveName.c_str(), O_RDWR);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execl("/bin/bash", "bash", "--norc", "-c", script.c_str(), nullptr);
    _exit(127);
  }
  auto rec = processRecord(shell);
  ASSERT_TRUE(rec);
  for (int i = 0; i < 1000 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
  pid_t job = 0;
  std::ifstream(pidFile) >> job;
  ASSERT_GT(job, 0);

  ::close(master);  // as the kernel does for a killed host
  int status = 0;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  ASSERT_TRUE(alive(job)) << "the job should have ignored the hang-up";
  EXPECT_EQ(sessionMembers(*rec), std::vector<pid_t>{job});

  const std::string journal = shellSweep().path();
  std::ofstream(journal, std::ios::trunc) << "";
  shellSweep().add(*rec);
  sweepStaleShells();
  EXPECT_TRUE(waitGone(job));
  EXPECT_TRUE(sessionMembers(*rec).empty());
  EXPECT_EQ(fs::file_size(journal), 0u);
}

TEST(ShellSweep, ShellStartAndEndAreJournaled) {
  cacheHome();
  const std::string journal = shellSweep().path();
  std::ofstream(journal, std::ios::trunc) << "";
  {
    Registry reg(vormel::platform::newPty);
    auto o = reg.open("/bin/bash");
    ASSERT_TRUE(o);
    EXPECT_EQ(shellSweep().staleTargets().size(), 1u);
    ASSERT_TRUE(reg.close(o->id));
  }
  EXPECT_TRUE(shellSweep().staleTargets().empty()) << readAll(journal);
}

}  // namespace
}  // namespace vormel::host
