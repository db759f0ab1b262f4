// Installing, removing and restarting the service with a fake systemctl and
// a fake launchctl on PATH that record their calls; the unit and plist go to
// a directory of the test's own.
#include "platform/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vormel::platform {
namespace {

// The tests call the real service functions with only the control tools replaced, then compare
// what is left behind: the file in the units directory, the recorded calls, the log lines and the
// returned status. A FakeTools must exist before the function under test runs, because its
// constructor is what changes PATH. readFile gives an empty string for a file that cannot be
// opened, so a calls.log that was never created reads as no calls. Most cases need root; the last
// one forks a child that gives root up.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A bin directory with fake systemctl and launchctl first on PATH. Each
// appends its arguments (one call a line) to calls.log and fails with status
// 1 when a file "fail-VERB" exists beside it.
class FakeTools {
 public:
  // An unset PATH is saved as an empty string, since building a std::string from a null pointer is
  // undefined.
  FakeTools() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "units");
    for (const char* tool : {"systemctl", "launchctl"}) {
      std::string p = dir / (std::string("bin/") + tool);
      std::ofstream s(p);
      // The call is logged before the failure check, so a failing call still shows up in calls().
      // $1 is the verb: "systemctl enable --now vormel.service" logs that whole line and then
      // looks for fail-enable.
      s << "#!/bin/sh\necho \"" << tool << " $*\" >> '" << (dir / "calls.log") << "'\n"
        << "[ -e \"" << dir.path() << "/fail-$1\" ] && { echo \"" << tool << ": $1 failed\" >&2; exit 1; }\nexit 0\n";
      // Closing writes the script out before anything runs it; executing a file still open for
      // writing can fail with ETXTBSY.
      s.close();
      ::chmod(p.c_str(), 0755);
    }
    ::setenv("PATH", (dir / "bin" + ":" + oldPath_).c_str(), 1);
  }
  // The body runs before dir is destroyed, so PATH stops naming the bin directory first. Instances
  // made one after another therefore don't pile up on PATH.
  ~FakeTools() { ::setenv("PATH", oldPath_.c_str(), 1); }

  // The temporary stream creates an empty file, and its existence is all the script tests. Nothing
  // removes it, so the verb keeps failing for the life of this object.
  void failVerb(const std::string& verb) { std::ofstream(dir / ("fail-" + verb)); }
  std::string calls() { return readFile(dir / "calls.log"); }
  std::string units() { return dir / "units"; }

  testing::TempDir dir;

 private:
  std::string oldPath_;
};

TEST(SystemdWord, QuotesWhatSystemdWouldSplitOrExpand) {
  // systemd expands % specifiers and $ variables even inside quotes, so both are doubled: 100%
  // becomes 100%% and $HOME becomes $$HOME. Quotes and backslashes get a backslash, while spaces
  // and brackets need only the surrounding quotes.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/usr/bin/vormel", "\"/usr/bin/vormel\""},
      {"/opt/my apps/vormel", "\"/opt/my apps/vormel\""},
      {"/opt/100%/$HOME/v", "\"/opt/100%%/$$HOME/v\""},
      {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
      {"[::1]:8080", "\"[::1]:8080\""},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdWord(c.in).value(), c.want) << c.in;
  // A newline would end the ExecStart line and let the rest become a directive of its own, so
  // control characters are refused instead of escaped.
  EXPECT_FALSE(systemdWord("/opt/a\nExecStartPre=/bin/evil"));
  EXPECT_FALSE(systemdWord("tab\there"));
}

TEST(SystemdService, InstallWritesTheUnitAndStartsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "the service commands need root";
  FakeTools tools;
  testing::LogCapture logs;
  SystemdService svc{tools.units()};
  ASSERT_TRUE(installSystemdService("/opt/my apps/vormel", "0.0.0.0:9000", svc));
  std::string unit = readFile(svc.unitPath());
  // The newlines at both ends make this match a whole line, so an extra argument would fail it
  // too.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/my apps/vormel\" --daemon --addr \"0.0.0.0:9000\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(svc.unitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The order matters on a second install: enable --now leaves a running unit alone, so disable
  // --now has to stop the old instance first. The exact comparison also rules out further calls.
  EXPECT_EQ(tools.calls(),
            "systemctl daemon-reload\n"
            "systemctl disable --now vormel.service\n"
            "systemctl enable --now vormel.service\n");
  EXPECT_TRUE(logs.has("installed at " + svc.unitPath() + ", listening on 0.0.0.0:9000"));

  // Twice: one unit, the new address, the running instance replaced.
  ASSERT_TRUE(installSystemdService("/opt/my apps/vormel", "", svc));
  EXPECT_NE(readFile(svc.unitPath()).find("--addr \"0.0.0.0:8080\"\n"), std::string::npos);
  // Counts directory entries, so a leftover temporary file would fail this as well as a second
  // unit.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tools.units()), {}), 1);
  EXPECT_TRUE(logs.has("listening on 0.0.0.0:8080"));
}

TEST(SystemdService, FailuresAreFatalOnlyWhereNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "the service commands need root";
  struct Case {
    std::string failVerb;
    std::string exe;
    std::string want;  // "" for success
  } cases[] = {
      {"disable", "/usr/bin/vormel", ""},  // not installed yet: fine
      {"enable", "/usr/bin/vormel", "enable: exit status 1"},
      {"daemon-reload", "/usr/bin/vormel", "daemon-reload: exit status 1"},
      {"", "vormel", "Executable: cannot find executable path"},
      {"", "/usr/bin/vormel\nExecStartPre=/bin/sh", "write unit: "},
  };
  for (const auto& c : cases) {
    // Fresh tools for each case keep one case's fail file from affecting the next.
    FakeTools tools;
    if (!c.failVerb.empty()) tools.failVerb(c.failVerb);
    SystemdService svc{tools.units()};
    auto st = installSystemdService(c.exe, "0.0.0.0:8080", svc);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.failVerb;
    } else {
      ASSERT_FALSE(st) << c.failVerb;
      // rfind from position 0 can only match at the start, so this tests for a prefix.
      EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
    }
  }
  // A unit that cannot be written leaves no unit and calls nothing.
  FakeTools tools;
  SystemdService svc{tools.units() + "/missing/dir"};
  auto st = installSystemdService("/usr/bin/vormel", "", svc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("write unit: ", 0), 0u);
  EXPECT_EQ(tools.calls(), "");
}

TEST(SystemdService, RemoveAndRestart) {
  if (geteuid() != 0) GTEST_SKIP() << "the service commands need root";
  FakeTools tools;
  testing::LogCapture logs;
  SystemdService svc{tools.units()};
  // Nothing installed: remove still succeeds.
  tools.failVerb("disable");
  ASSERT_TRUE(removeSystemdService(svc));
  EXPECT_TRUE(logs.has("removed " + svc.unitPath()));

  ASSERT_TRUE(installSystemdService("/usr/bin/vormel", "", svc));
  ASSERT_TRUE(restartSystemdService(svc));
  EXPECT_TRUE(logs.has("kicked vormel.service"));
  ASSERT_TRUE(removeSystemdService(svc));
  EXPECT_FALSE(std::filesystem::exists(svc.unitPath()));
  std::string calls = tools.calls();
  EXPECT_NE(calls.find("systemctl restart vormel.service\n"), std::string::npos);
  // Only the tail is compared because the log already holds the earlier remove, install and
  // restart. The reload comes last, as it is what makes systemd forget a deleted unit.
  EXPECT_TRUE(calls.ends_with("systemctl disable --now vormel.service\nsystemctl daemon-reload\n")) << calls;

  tools.failVerb("restart");
  auto st = restartSystemdService(svc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restart: exit status 1");
}

TEST(LaunchDaemon, InstallRemoveRestartWithLaunchctl) {
  if (geteuid() != 0) GTEST_SKIP() << "the service commands need root";
  FakeTools tools;
  testing::LogCapture logs;
  LaunchDaemon d{tools.units(), "app.vormel.host"};
  ASSERT_TRUE(installLaunchDaemon("/Applications/A&B <x>/vormel", "0.0.0.0:9000", d));
  std::string plist = readFile(d.plistPath());
  // The path goes into XML, so &, < and > must be escaped. Each argument has its own string
  // element, which is why the space needs no quoting here.
  EXPECT_NE(plist.find("<string>/Applications/A&amp;B &lt;x&gt;/vormel</string>\n    <string>--daemon</string>\n"
                       "    <string>--addr</string>\n    <string>0.0.0.0:9000</string>"),
            std::string::npos)
      << plist;
  EXPECT_NE(plist.find("<key>StandardOutPath</key>\n  <string>/var/log/vormel.out.log</string>"), std::string::npos);
  // launchd refuses to bootstrap a job that is already loaded, so bootout comes first.
  EXPECT_EQ(tools.calls(), "launchctl bootout system " + d.plistPath() + "\nlaunchctl bootstrap system " +
                               d.plistPath() + "\n");
  EXPECT_TRUE(logs.has("installed at " + d.plistPath() + ", listening on 0.0.0.0:9000"));

  ASSERT_TRUE(restartLaunchDaemon(d));
  EXPECT_TRUE(logs.has("kicked app.vormel.host"));
  ASSERT_TRUE(removeLaunchDaemon(d));
  EXPECT_FALSE(std::filesystem::exists(d.plistPath()));
  ASSERT_TRUE(removeLaunchDaemon(d));  // again, nothing there

  tools.failVerb("kickstart");
  auto st = restartLaunchDaemon(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kickstart: exit status 1");
  tools.failVerb("bootstrap");
  st = installLaunchDaemon("/usr/local/bin/vormel", "", d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bootstrap: exit status 1");
}

TEST(ServiceCommands, RefuseAnOrdinaryUserAndChangeNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  FakeTools tools;
  SystemdService svc{tools.units()};
  LaunchDaemon d{tools.units(), "app.vormel.host"};
  ASSERT_TRUE(installSystemdService("/usr/bin/vormel", "", svc));
  const std::string before = tools.calls();
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Status 98
    // cannot be confused with a count of refusals, which is 0 to 6.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(98);
    int refused = 0;
    const std::string want = "must run as root (use sudo)";
    // Counts only failures with exactly this message, so a command failing for another reason
    // lowers the total.
    auto check = [&](const Status& st) { refused += !st && st.error().message() == want; };
    // Port 1 differs from the installed 8080, so the parent can tell from the unit whether this
    // call rewrote it.
    check(installSystemdService("/usr/bin/vormel", "0.0.0.0:1", svc));
    check(removeSystemdService(svc));
    check(restartSystemdService(svc));
    check(installLaunchDaemon("/usr/bin/vormel", "", d));
    check(removeLaunchDaemon(d));
    check(restartLaunchDaemon(d));
    // _exit skips destructors and exit handlers, so the child does not tear down the directory it
    // shares with the parent.
    _exit(refused);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6);
  EXPECT_EQ(tools.calls(), before);
  EXPECT_NE(readFile(svc.unitPath()).find("--addr \"0.0.0.0:8080\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d.plistPath()));
}

}  // namespace
}  // namespace vormel::platform
