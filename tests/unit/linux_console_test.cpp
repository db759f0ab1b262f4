// The supervisor's Linux side for real: a worker process started, signalled
// and reaped, the privilege drop into another account, and which session
// counts as the console.
#include "platform/linux/console_linux.h"
#include "platform/macos/console_macos.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vormel::platform {
namespace {

using namespace std::chrono_literals;

// A session counts when its class is "user", its type is x11 or wayland, its state is "active" and
// its uid is not 0. The rows after the first three each break one or more of these, and -1 stands
// for no console user.
TEST(ConsoleUID, OnlyAnActiveGraphicalUserSessionCounts) {
  struct Case {
    std::optional<SeatSession> s;
    int64_t want;
  } cases[] = {
      {std::nullopt, -1},
      {SeatSession{"2", 1000, "user", "x11", "active"}, 1000},
      {SeatSession{"3", 1001, "user", "wayland", "active"}, 1001},
      {SeatSession{"c1", 110, "greeter", "x11", "active"}, -1},      // the login screen
      {SeatSession{"4", 1000, "user", "tty", "active"}, -1},         // a text console
      {SeatSession{"5", 1000, "user", "x11", "online"}, -1},         // switched away
      {SeatSession{"6", 0, "user", "x11", "active"}, -1},            // root at the screen
      {SeatSession{"7", 1000, "lock-screen", "x11", "active"}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consoleUIDOf(c.s), c.want) << (c.s ? c.s->sessionClass + "/" + c.s->type + "/" + c.s->state : "none");
  }
}

TEST(SessionVariables, OnlyTheNamedOnesPass) {
  // The explicit length keeps the embedded NULs, which separate the entries as in
  // /proc/<pid>/environ. The 200 characters end right after "noequals", before its own NUL.
  std::string env("DISPLAY=:1\0XAUTHORITY=/run/user/1000/gdm/Xauthority\0LD_PRELOAD=/tmp/evil.so\0"
                  "PATH=/home/u/bin\0DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\0"
                  "WAYLAND_DISPLAY=line\nbreak\0XDG_SESSION_TYPE=\0noequals\0",
                  200);
  env.resize(env.find("noequals") + 8);
  // The length 21 counts the leading NUL, which ends "noequals", then 19 characters of name and
  // the "=". The value is one character over the limit and ends without a NUL.
  env += std::string("\0XDG_CURRENT_DESKTOP=", 21) + std::string(kSessionValueLimit + 1, 'x');
  auto vars = sessionVariablesFrom(env);
  // LD_PRELOAD and PATH stay out, as do the value with a line break, the entry without "=" and the
  // oversized value. An empty value is still a value, so XDG_SESSION_TYPE is kept.
  std::map<std::string, std::string> want = {
      {"DISPLAY", ":1"},
      {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"XDG_SESSION_TYPE", ""},
  };
  EXPECT_EQ(vars, want);
}

TEST(ExitText, ReadsLikeTheLog) {
  // These are raw wait statuses: on Linux the exit code sits in the second byte, so 3 << 8 = 768
  // means exit 3, and a terminating signal sits in the low bits.
  EXPECT_EQ(exitText(0), "exit status 0");
  EXPECT_EQ(exitText(3 << 8), "exit status 3");
  EXPECT_EQ(exitText(SIGKILL), "signal: killed");
}

// A worker that records its arguments and environment into a FIFO, then
// ignores SIGTERM: the supervisor has to kill it.
TEST(WorkerLauncher, StartsSignalsAndReapsARealWorker) {
  testing::TempDir dir;
  // The FIFO doubles as a starting signal: opening it for reading blocks until the worker opens it
  // for writing.
  const std::string fifo = dir / "ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The space in the name shows that the path reaches exec as one argument.
  const std::string exe = dir / "fake worker";
  {
    std::ofstream s(exe);
    // An ignored signal stays ignored across exec, so sleep ignores SIGTERM too. The braces close
    // the FIFO when echo and env are done, which gives the reader its end of file, and exec keeps
    // the pid, so the kill hits sleep itself.
    s << "#!/bin/sh\ntrap '' TERM\n{ echo \"$*\"; env; } > '" << fifo << "'\nexec sleep 600\n";
  }
  ::chmod(exe.c_str(), 0755);
  ::setenv("VORMEL_SUPERVISOR_ONLY", "1", 1);

  testing::LogCapture logs;
  SupervisorInbox inbox;
  WorkerLauncher launcher(inbox);
  SupervisorDeps deps;
  deps.exe = exe;
  deps.addr = "127.0.0.1:0";
  // The uid shows up as an argument; the script itself does not change user.
  deps.uidFor = [] { return int64_t{4242}; };
  deps.launch = [&](const std::string& e, const std::string& a, int64_t uid) {
    return launcher.launch(e, a, uid, {"PATH=/usr/bin:/bin", "DISPLAY=:77"});
  };
  deps.kill = signalWorker;
  // Kept short because the worker ignores SIGTERM and the test has to sit out the whole grace
  // period before the kill.
  deps.stopGrace = 50ms;
  // The supervisor needs its own thread, as this one is about to block on the FIFO.
  std::jthread loop([&] { runDaemonSupervisor(inbox, deps); });
  inbox.tick();

  std::ifstream in(fifo);  // opens once the worker has opened its end
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_NE(got.str().find("--worker --uid 4242 --addr 127.0.0.1:0\n"), std::string::npos) << got.str();
  EXPECT_NE(got.str().find("DISPLAY=:77\n"), std::string::npos);
  EXPECT_EQ(got.str().find("VORMEL_SUPERVISOR_ONLY"), std::string::npos);  // nothing else of ours

  inbox.stop();
  // Returns once the supervisor has finished, so the exit line is in the log before it is counted.
  loop.join();
  EXPECT_EQ(logs.count("exited: signal: killed"), 1);
  EXPECT_TRUE(logs.has("worker pid="));
}

// The macOS path: the console's owner, and the worker placed in the user's
// login session by "launchctl asuser" (a fake on PATH here).
TEST(MacConsole, OwnerOfTheConsoleAndLaunchctlAsuser) {
  testing::TempDir dir;
  const std::string console = dir / "console";
  std::ofstream(console) << "";
  // A console owned by root means that no user is logged in, hence -1 when the test itself runs as
  // root.
  EXPECT_EQ(consoleOwnerUID(console), geteuid() == 0 ? -1 : int64_t(geteuid()));
  if (geteuid() == 0) {
    ASSERT_EQ(chown(console.c_str(), 501, 20), 0);
    EXPECT_EQ(consoleOwnerUID(console), 501);
  }
  EXPECT_EQ(consoleOwnerUID(dir / "missing"), -1);

  const std::string bin = dir / "bin";
  std::filesystem::create_directory(bin);
  {
    std::ofstream s(bin + "/launchctl");
    // printf repeats its format for each argument, so the "|" marks show where arguments begin and
    // end, even with spaces inside. Exit code 3 makes this script's result recognisable.
    s << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << (dir / "args") << "'\nexit 3\n";
  }
  ::chmod((bin + "/launchctl").c_str(), 0755);
  // Copied into a string, because the following setenv may invalidate what getenv returned.
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  SupervisorInbox inbox;
  {
    WorkerLauncher launcher(inbox, launchctlWorkerCommand);
    auto w = launcher.launch("/Applications/Vormel App/vormel", "0.0.0.0:9000", 501);
    ASSERT_TRUE(w) << w.error().message();
    // Waits without a deadline for the launcher to post the worker's exit. Once it is here the
    // script has ended, so the args file read below is complete.
    auto exit = inbox.next(*steadyClock(), Clock::time_point::max());
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->pid, w->pid);
    EXPECT_EQ(exit->result, "exit status 3");
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  std::ifstream in(dir / "args");
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, "asuser|501|/Applications/Vormel App/vormel|--worker|--uid|501|--addr|0.0.0.0:9000|");
}

TEST(SignalWorker, AnEndedProcessIsNoSuchProcess) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  // Reaping matters: an ended child that has not been waited for is a zombie and still accepts
  // signals, so kill would succeed instead of giving ESRCH.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto st = signalWorker(WorkerProcess{pid}, SIGTERM);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ESRCH);
}

TEST(DropPrivileges, RefusesWhatItCannotDo) {
  struct Case {
    int64_t uid;
    std::string exe;
    std::string want;
  } cases[] = {
      {0, "/bin/true", "invalid worker uid 0"},
      {-3, "/bin/true", "invalid worker uid -3"},
      {3999999, "/bin/true", "lookup worker user: unknown userid 3999999"},
      {65534, "", "cannot find executable path"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    // dropPrivileges returns only when it fails, since success replaces the process image. The
    // checks run in order: 65534 gets past the user lookup and is stopped by the empty path.
    EXPECT_EQ(dropPrivileges(c.uid, c.exe, {"x"}).message(), c.want);
    // Refusal has to come before anything changes: the uid is still root's and no re-execution was
    // logged.
    EXPECT_EQ(getuid(), 0u);
    EXPECT_FALSE(logs.has("re-executing"));
  }
}

// Runs fn in a child whose standard output is returned once it has ended.
std::pair<std::string, int> inChild(const std::function<void()>& fn) {
  // The fork is what lets a test call dropPrivileges for real: exec replaces the child, not the
  // test program.
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed", -1};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    fn();
    // _exit does not flush stdio, and output to a pipe is buffered, so without this the child's
    // message would be lost.
    std::fflush(stdout);
    // Reached when fn returns, which for a drop means it failed. 99 tells that apart from a
    // command's own exit, and _exit keeps the child from running on into the remaining tests.
    _exit(99);
  }
  // While the parent holds a write end, the read below would not see end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Read to the end before waiting: a child with more output than the pipe holds would otherwise
  // block, and waitpid with it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(DropPrivileges, BecomesTheUserWithItsGroupsAndEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the drop is tested by becoming nobody";
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr) << "no nobody account";
  // Taken out of pw at once, because it points to static storage that later account lookups may
  // overwrite.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::string home = pw->pw_dir;
  // The account's groups as the group database has them.
  std::vector<gid_t> groups(64);
  // In: the room in the array. Out: the number of groups found, which the resize below uses.
  // getgrouplist returns -1 if 64 is too few.
  int n = static_cast<int>(groups.size());
  ASSERT_GE(getgrouplist("nobody", gid, groups.data(), &n), 0);
  groups.resize(static_cast<size_t>(n));
  std::sort(groups.begin(), groups.end());
  std::string wantGroups;
  for (gid_t g : groups) wantGroups += (wantGroups.empty() ? "" : " ") + std::to_string(g);

  testing::TempDir runtime;
  // Ownership by the target user is what makes this directory acceptable as the runtime directory;
  // the next test leaves it with root.
  ASSERT_EQ(chown(runtime.path().c_str(), uid, gid), 0);
  auto [out, code] = inChild([&] {
    // Root's values go in so that the drop has something to replace: HOME must come from the
    // account and TMPDIR from the runtime directory.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    setenv("TMPDIR", "/root-only", 1);
    setenv("HOME", "/root", 1);
    // The shell prints three lines: real and effective ids, the groups sorted by number, and the
    // environment.
    Error e = dropPrivileges(uid, "/bin/sh",
                             {"sh", "-c",
                              "echo \"$(id -ru) $(id -u) $(id -rg) $(id -g)\"; id -G | tr ' ' '\\n' | sort -n | "
                              "tr '\\n' ' '; echo; echo \"$HOME|$USER|$LOGNAME|$TMPDIR\""});
    std::printf("failed: %s\n", e.message().c_str());
  });
  EXPECT_EQ(code, 0) << out;
  std::istringstream lines(out);
  std::string ids, gotGroups, env;
  std::getline(lines, ids);
  std::getline(lines, gotGroups);
  std::getline(lines, env);
  std::string u = std::to_string(uid), g = std::to_string(gid);
  EXPECT_EQ(ids, u + " " + u + " " + g + " " + g);
  while (!gotGroups.empty() && gotGroups.back() == ' ') gotGroups.pop_back();
  EXPECT_EQ(gotGroups, wantGroups);  // root's own groups are gone
  EXPECT_EQ(env, home + "|nobody|nobody|" + runtime.path());
}

TEST(DropPrivileges, WithoutARuntimeDirectoryTmpdirIsRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the drop is tested by becoming nobody";
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  struct stat st {};
  // With a real /run/user directory for this uid the drop could find one after all, and the
  // expected result would not hold.
  if (::stat(("/run/user/" + std::to_string(uid)).c_str(), &st) == 0) GTEST_SKIP() << "nobody has a runtime dir";
  testing::TempDir notTheirs;  // owned by root: not the user's runtime directory
  auto [out, code] = inChild([&] {
    setenv("XDG_RUNTIME_DIR", notTheirs.path().c_str(), 1);
    setenv("TMPDIR", "/root-only", 1);
    // ${NAME-unset} prints "unset" only for a variable that does not exist; one set to an empty
    // value would print nothing. So this proves removal, not clearing.
    Error e = dropPrivileges(uid, "/bin/sh", {"sh", "-c", "echo \"${TMPDIR-unset}|${XDG_RUNTIME_DIR-unset}\""});
    std::printf("failed: %s\n", e.message().c_str());
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "unset|unset\n");
}

TEST(DropPrivileges, AnOrdinaryUserCannotBecomeAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up the ordinary user";
  auto [out, code] = inChild([] {
    // The group goes first, since after setuid the process may no longer change it. 98 marks a
    // failed setup, apart from the 99 of inChild.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(98);
    Error e = dropPrivileges(1, "/bin/true", {"true"});
    std::printf("%s\n", e.message().c_str());
    std::fflush(stdout);
    _exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "cannot assume uid 1 from uid 65534\n");
}

}  // namespace
}  // namespace vormel::platform
