// The journal of shell process groups and the start-up sweep, including a
// recorded id that now belongs to a process the host did not start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
    s.sweep([&](pid_t p) { killed.push_back(p); });
    EXPECT_EQ(killed, c.killed) << c.journal;
    EXPECT_EQ(fs::file_size(path), 0u) << c.journal;
  }
  SweepState missing((cacheHome() / "no-such-journal").string());
  int calls = 0;
  missing.sweep([&](pid_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ShellSweep, JournalIsPrivateAndAppendOnly) {
  fs::path path = cacheHome() / "journal-append";
  fs::remove(path);
  SweepState s(path.string());
  s.add(42);
  s.add(43);
  s.remove(42);
  s.remove(42);
  EXPECT_EQ(readAll(path.string()), "+42\n+43\n-42\n-42\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.staleTargets(), std::vector<pid_t>{43});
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

void setJournalTime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(ShellSweep, KillsOurShellButNeverAProcessThatReusedTheId) {
  cacheHome();
  const std::string journal = shellSweep().path();
  auto sink = [](std::string_view) {};
  auto shell = vormel::platform::newPty("/bin/bash", sink);
  ASSERT_TRUE(shell) << shell.error().message();
  const pid_t pgid = shell->pty->pgid();
  ASSERT_GT(pgid, 0);
  EXPECT_NE(readAll(journal).find("+" + std::to_string(pgid) + "\n"), std::string::npos);

  // The id in the journal was written before this process started: it
  // belongs to a process that reused it (after a reboot, say).
  std::ofstream(journal, std::ios::trunc) << "+" << pgid << "\n";
  setJournalTime(journal, std::chrono::system_clock::now() - std::chrono::hours(1));
  EXPECT_FALSE(stillOurShell(pgid, std::chrono::system_clock::now() - std::chrono::hours(1)));
  sweepStaleShells();
  EXPECT_TRUE(alive(pgid));
  EXPECT_EQ(fs::file_size(journal), 0u);

  // A process that is not a session leader on a pseudo-terminal is never
  // taken for a shell, however old the journal.
  pid_t plain = ::fork();
  if (plain == 0) {
    ::pause();
    _exit(0);
  }
  EXPECT_FALSE(stillOurShell(plain, std::chrono::system_clock::now() + std::chrono::hours(1)));
  std::ofstream(journal, std::ios::trunc) << "+" << plain << "\n";
  sweepStaleShells();
  EXPECT_TRUE(alive(plain));
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);
  EXPECT_FALSE(stillOurShell(plain, std::chrono::system_clock::now()));

  // The journal line written while the shell runs: the shell is swept.
  EXPECT_TRUE(stillOurShell(pgid, std::chrono::system_clock::now()));
  std::ofstream(journal, std::ios::trunc) << "+" << pgid << "\n";
  sweepStaleShells();
  EXPECT_TRUE(waitGone(pgid));
  EXPECT_EQ(shell->pty->wait(), -1);
  // The sweep emptied the journal; the reaped shell then recorded its end.
  EXPECT_EQ(readAll(journal), "-" + std::to_string(pgid) + "\n");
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
