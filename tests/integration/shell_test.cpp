// Remote shells through a real host process: the shell- messages, replies
// matched by "req", and shells that survive a replaced session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "client/lib/session_client.h"
#include "client/lib/shell_cli.h"
#include "base/crypto.h"
#include "protocol/secure_channel.h"
#include "host/shell/shell.h"
#include "support/host_process.h"
#include "support/temp_dir.h"
#include "support/viewer.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using Clock = std::chrono::steady_clock;

// Start-up files of the test's own for the host's shells, so that the
// account's (a slow version manager, a lock it leaves behind) never decide
// how the first command goes. The worker sets HOME to the account's home, so
// bash is reached through bash(), a wrapper that names its own .bashrc;
// ZDOTDIR and ENV, which the worker leaves alone, serve zsh and sh.
class ShellHome {
 public:
  ShellHome() {
    std::filesystem::create_directories(dir_ / "bin");
    setBashrc("");
    std::ofstream(dir_ / ".zshrc") << "";
    std::ofstream(dir_ / ".shrc") << "";
    std::ofstream(bash()) << "#!/bin/sh\nexec /bin/bash --rcfile '" << (dir_ / ".bashrc").string() << "' \"$@\"\n";
    std::filesystem::permissions(bash(), std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& path() const { return dir_; }
  std::string bash() const { return (dir_ / "bin" / "bash").string(); }
  void setBashrc(const std::string& text) const { std::ofstream(dir_ / ".bashrc", std::ios::trunc) << text; }
  std::vector<std::string> env() const {
    return {"ZDOTDIR=" + dir_.string(), "ENV=" + (dir_ / ".shrc").string(), "BASH_ENV="};
  }

 private:
  testing::TempDir tmp_{"vormel-shell-home"};
  std::filesystem::path dir_ = tmp_.path();
};

HostProcess::Options opts(const ShellHome& home) {
  HostProcess::Options o;
  o.password = "pw";
  o.layoutJson = R"({"displays":[{"id":1,"w":320,"h":240}],"windows":[]})";
  o.env = home.env();
  return o;
}

struct Viewer : testing::TestViewer {
  explicit Viewer(const HostProcess& host) : TestViewer(host, "pw") { EXPECT_TRUE(connected()) << error; }
  void send(const nlohmann::json& j) { ASSERT_TRUE(TestViewer::send(j)); }
  // The reply carrying `req`, skipping video and other messages.
  nlohmann::json reply(const std::string& req, std::chrono::milliseconds timeout = 40s) {
    auto j = nextJSONWhere([&](const nlohmann::json& m) { return m.value("req", "") == req; }, timeout);
    if (!j) {
      ADD_FAILURE() << "no reply to " << req << ": " << lastError;
      return {};
    }
    return *j;
  }
  nlohmann::json call(nlohmann::json msg) {
    std::string req = msg["req"];
    send(msg);
    return reply(req);
  }
  // A shell answers its first command only once its start-up files ran,
  // which on a loaded machine can outlast the quiet period of "shell-exec".
  void warmUp(const std::string& id) {
    auto r = call({{"type", "shell-exec"}, {"req", "warm-" + id}, {"id", id}, {"cmd", "true"}});
    for (int i = 0; i < 20 && r.value("running", false); ++i) {
      r = call({{"type", "shell-read"}, {"req", "warm-read-" + id}, {"id", id}, {"timeout_ms", 1000}});
    }
    EXPECT_EQ(r["exit"], 0) << r;
  }
};

TEST(HostShells, OpenExecListCloseAndErrors) {
  ShellHome home;
  HostProcess host(opts(home));
  Viewer v(host);
  ASSERT_TRUE(v.ch);
  auto opened = v.call({{"type", "shell-open"}, {"req", "o1"}, {"shell", home.bash()}});
  ASSERT_EQ(opened["type"], "shell-opened") << opened;
  EXPECT_EQ(opened["shell"], home.bash());
  std::string id = opened["id"];
  v.warmUp(id);

  // Two commands in flight on different terminals answer independently.
  v.send({{"TYPE", "shell-open"}, {"Req", "o2"}, {"shell", "/bin/sh"}});
  auto opened2 = v.reply("o2");
  ASSERT_EQ(opened2["type"], "shell-opened") << opened2;
  v.warmUp(opened2["id"]);
  v.send({{"type", "shell-exec"}, {"req", "slow"}, {"id", id}, {"cmd", "sleep 1; echo slow"}});
  auto fast = v.call({{"type", "shell-exec"}, {"req", "fast"}, {"id", opened2["id"]}, {"cmd", "echo hi; (exit 3)"}});
  EXPECT_EQ(fast["type"], "shell-exec-result");
  EXPECT_EQ(fast["exit"], 3);
  EXPECT_EQ(fast["running"], false);
  EXPECT_NE(fast["output"].get<std::string>().find("hi\n"), std::string::npos);
  auto slow = v.reply("slow");
  EXPECT_EQ(slow["exit"], 0) << slow;
  EXPECT_NE(slow["output"].get<std::string>().find("slow\n"), std::string::npos);

  auto ok = v.call({{"type", "shell-exec"}, {"req", "z"}, {"id", id}, {"cmd", "true"}});
  ASSERT_TRUE(ok.contains("exit")) << ok;
  EXPECT_EQ(ok["exit"], 0);

  auto list = v.call({{"type", "shell-list"}, {"req", "l1"}});
  EXPECT_EQ(list["type"], "shell-list-result");
  EXPECT_EQ(list["terminals"].size(), 2u);

  auto rd = v.call({{"type", "shell-read"}, {"req", "r1"}, {"id", id}, {"timeout_ms", 300}});
  EXPECT_EQ(rd["type"], "shell-read-result");
  EXPECT_EQ(rd["running"], true);  // nothing new: the wait ends at its cap
  EXPECT_FALSE(rd.contains("exit"));

  auto in = v.call({{"type", "shell-input"}, {"req", "i1"}, {"id", id}, {"text", "echo typed"}, {"enter", true}});
  EXPECT_EQ(in["type"], "shell-input-result");
  EXPECT_NE(in["output"].get<std::string>().find("typed"), std::string::npos) << in;

  for (const char* type : {"shell-exec", "shell-read", "shell-input", "shell-close"}) {
    auto e = v.call({{"type", type}, {"req", std::string("bad-") + type}, {"id", "nope"}, {"cmd", "true"}});
    EXPECT_EQ(e["type"], "shell-error") << type;
    EXPECT_EQ(e["msg"], "no such terminal") << type;
  }
  auto bad = v.call({{"type", "shell-open"}, {"req", "o3"}, {"shell", "/no/such/shell"}});
  EXPECT_EQ(bad["type"], "shell-error");

  auto closed = v.call({{"type", "shell-close"}, {"req", "c1"}, {"id", id}});
  EXPECT_EQ(closed["type"], "shell-closed");
  EXPECT_EQ(closed["id"], id);
  auto all = v.call({{"type", "shell-close-all"}, {"req", "ca"}});
  EXPECT_EQ(all["type"], "shell-closed-all");
  auto again = v.call({{"type", "shell-close-all"}, {"req", "ca2"}});
  EXPECT_EQ(again["type"], "shell-closed-all");
  EXPECT_EQ(v.call({{"type", "shell-list"}, {"req", "l2"}})["terminals"].size(), 0u);

  EXPECT_TRUE(host.waitLog("[SHELL] send exec-result req=fast"));
  EXPECT_TRUE(host.waitLog("[SHELL] recv input req=i1 id=" + id + " textlen=10 enter=true ctrl_c=false"));
  EXPECT_EQ(host.logText().find("echo typed"), std::string::npos) << "typed text is never logged";
}

// "shell-exec" answers with what the command printed and nothing else: no
// echo of the wrapped line, and not the prompt the shell prints after the
// command (zsh's end-of-line mark and prompt included), command after
// command.
TEST(HostShells, ExecOutputIsExactlyWhatTheCommandPrinted) {
  ShellHome home;
  HostProcess host(opts(home));
  Viewer v(host);
  ASSERT_TRUE(v.ch);
  for (const std::string& shell : {home.bash(), std::string("/bin/sh"), std::string("/bin/zsh")}) {
    auto opened = v.call({{"type", "shell-open"}, {"req", "o-" + shell}, {"shell", shell}});
    ASSERT_EQ(opened["type"], "shell-opened") << opened;
    const std::string id = opened["id"];
    v.warmUp(id);
    const std::pair<const char*, const char*> cases[] = {
        {"printf abc", "abc"}, {"echo one; echo two", "one\ntwo\n"}, {"printf abc", "abc"}, {"true", ""}};
    int n = 0;
    for (auto [cmd, want] : cases) {
      auto r = v.call({{"type", "shell-exec"}, {"req", "e" + std::to_string(n++)}, {"id", id}, {"cmd", cmd}});
      EXPECT_EQ(r["exit"], 0) << shell << ": " << r;
      EXPECT_EQ(r["output"], want) << shell << ": " << cmd;
    }
    v.call({{"type", "shell-close"}, {"req", "c-" + shell}, {"id", id}});
  }
}

// A bash with start-up files like an account's (a coloured two-line prompt
// that sets the window title, PROMPT_COMMAND and PS0 that print, a start
// that takes its time, so that the first command is typed ahead and echoed
// twice): while a command runs, read after read, and when it is done, the
// output is exactly what it printed, never the prompt, the echoed line or
// the markers' printf.
TEST(HostShells, OutputIsOnlyWhatTheCommandPrintedWhileItRunsAndWhenDone) {
  ShellHome home;
  auto gate = [&](const std::string& name) { return (home.path() / ("gate-" + name)).string(); };
  auto open = [&](const std::string& name) { std::ofstream(gate(name)) << ""; };
  auto waitFor = [&](const std::string& name) {
    return "while [ ! -e '" + gate(name) + "' ]; do sleep 0.05; done";
  };
  home.setBashrc("PS1='\\[\\e]0;\\u@\\h: \\w\\a\\]\\[\\e[01;32m\\]\\u@\\h\\[\\e[00m\\]:\\w\\n\\$ '\n"
                 "PROMPT_COMMAND='echo prompt-command-ran'\n"
                 "PS0='ps0-ran\\n'\n" +
                 waitFor("start") + "\n");
  HostProcess host(opts(home));
  Viewer v(host);
  ASSERT_TRUE(v.ch);
  auto opened = v.call({{"type", "shell-open"}, {"req", "o"}, {"shell", home.bash()}});
  ASSERT_EQ(opened["type"], "shell-opened") << opened;
  const std::string id = opened["id"];

  const std::string cmd = "echo one; " + waitFor("two") + "; echo two; " + waitFor("three") + "; echo three";
  auto first = v.call({{"type", "shell-exec"}, {"req", "e"}, {"id", id}, {"cmd", cmd}});
  ASSERT_EQ(first["type"], "shell-exec-result") << first;
  EXPECT_EQ(first["running"], true) << first;
  EXPECT_EQ(first["output"], "") << "the shell is still starting: nothing of the command yet";
  open("start");
  std::string all;
  int n = 0;
  // Reads until `want` has arrived; every read's output is a piece of what
  // the command printed.
  auto readUntil = [&](const std::string& want) {
    nlohmann::json r;
    for (int i = 0; i < 60 && all.find(want) == std::string::npos; ++i) {
      r = v.call({{"type", "shell-read"}, {"req", "r" + std::to_string(n++)}, {"id", id}, {"timeout_ms", 1000}});
      EXPECT_EQ(r["type"], "shell-read-result") << r;
      all += r.value("output", "");
      EXPECT_EQ(std::string("one\ntwo\nthree\n").substr(0, all.size()), all) << r;
      if (!r.value("running", true)) break;
    }
    return r;
  };
  auto r = readUntil("one\n");
  EXPECT_EQ(all, "one\n");
  EXPECT_EQ(r["running"], true) << r;
  // Still running and silent: a read says so and shows nothing.
  auto quiet = v.call({{"type", "shell-read"}, {"req", "quiet"}, {"id", id}, {"timeout_ms", 300}});
  EXPECT_EQ(quiet["running"], true) << quiet;
  EXPECT_EQ(quiet["output"], "") << quiet;
  open("two");
  readUntil("two\n");
  EXPECT_EQ(all, "one\ntwo\n");
  open("three");
  r = readUntil("three\n");
  for (int i = 0; i < 5 && r.value("running", false); ++i) r = readUntil("never");
  EXPECT_EQ(all, "one\ntwo\nthree\n");
  EXPECT_EQ(r["exit"], 0) << r;

  // Command after command, and nothing of the prompt once one is done.
  auto next = v.call({{"type", "shell-exec"}, {"req", "next"}, {"id", id}, {"cmd", "printf abc; (exit 4)"}});
  EXPECT_EQ(next["output"], "abc") << next;
  EXPECT_EQ(next["exit"], 4) << next;
  auto after = v.call({{"type", "shell-read"}, {"req", "after"}, {"id", id}, {"timeout_ms", 300}});
  EXPECT_EQ(after["output"], "") << after;
  // The command-line client prints the same.
  int status = -1;
  EXPECT_EQ(testing::runClient(host, "pw", "--text shell exec " + id + " 'echo from cli'", &status), "from cli\n");
  EXPECT_EQ(status, 0);
}

// A start-up file that takes its time (a version manager, say) holds the
// typed command back: the first "shell-exec" ends on the quiet period of its
// echo, reported as still running, and "shell-read" later finds its end.
TEST(HostShells, SlowStartupFileMeansRunningThenCompletedByRead) {
  ShellHome home;
  const std::string mayFinish = (home.path() / "startup-may-finish").string();
  home.setBashrc("while [ ! -e '" + mayFinish + "' ]; do sleep 0.05; done\n");
  HostProcess host(opts(home));
  Viewer v(host);
  ASSERT_TRUE(v.ch);
  auto opened = v.call({{"type", "shell-open"}, {"req", "o"}, {"shell", home.bash()}});
  ASSERT_EQ(opened["type"], "shell-opened") << opened;
  const std::string id = opened["id"];

  auto first = v.call({{"type", "shell-exec"}, {"req", "e"}, {"id", id}, {"cmd", "echo first-done"}});
  EXPECT_EQ(first["type"], "shell-exec-result");
  EXPECT_EQ(first["running"], true) << first;
  EXPECT_FALSE(first.contains("exit")) << first;
  // Still the same command: a second one is refused rather than mixed in.
  auto busy = v.call({{"type", "shell-exec"}, {"req", "e2"}, {"id", id}, {"cmd", "true"}});
  EXPECT_EQ(busy["type"], "shell-error");
  EXPECT_TRUE(busy.value("msg", "").starts_with("terminal busy")) << busy;

  std::ofstream(mayFinish) << "";
  std::string output = first.value("output", "");
  nlohmann::json r;
  for (int i = 0; i < 40; ++i) {
    r = v.call({{"type", "shell-read"}, {"req", "r" + std::to_string(i)}, {"id", id}, {"timeout_ms", 1000}});
    ASSERT_EQ(r["type"], "shell-read-result") << r;
    output += r.value("output", "");
    if (!r.value("running", true)) break;
  }
  EXPECT_EQ(r["running"], false) << r;
  EXPECT_EQ(r["exit"], 0) << r;
  EXPECT_NE(output.find("first-done\n"), std::string::npos) << output;
  auto next = v.call({{"type", "shell-exec"}, {"req", "e3"}, {"id", id}, {"cmd", "echo next"}});
  EXPECT_EQ(next["exit"], 0) << next;
}

// Times and sizes at their extremes: the host bounds them (a sanitizer build
// stops the host on an overflowing duration) and keeps serving.
TEST(HostShells, ExtremeValuesAreBoundedOrRefused) {
  ShellHome home;
  HostProcess host(opts(home));
  Viewer v(host);
  ASSERT_TRUE(v.ch);
  auto opened = v.call({{"type", "shell-open"}, {"req", "o"}, {"shell", "/bin/sh"}});
  ASSERT_EQ(opened["type"], "shell-opened") << opened;
  const std::string id = opened["id"];
  // A shell that has ended answers every read at once, whatever its timeout.
  v.call({{"type", "shell-exec"}, {"req", "exit"}, {"id", id}, {"cmd", "exit 0"}});
  const nlohmann::json timeouts[] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<uint64_t>::max(), 9223372036854775808.0, 1e300, -1e300,
                                     3600001, "soon"};
  int n = 0;
  for (const auto& timeout : timeouts) {
    std::string req = "r" + std::to_string(n++);
    auto r = v.call({{"type", "shell-read"}, {"req", req}, {"id", id}, {"timeout_ms", timeout}});
    EXPECT_EQ(r["type"], "shell-read-result") << timeout << " " << r;
    EXPECT_EQ(r["running"], false) << timeout;
  }
  const std::string huge(host::kMaxShellText + 1, 'x');
  auto cmd = v.call({{"type", "shell-exec"}, {"req", "big-cmd"}, {"id", id}, {"cmd", huge}});
  EXPECT_EQ(cmd["type"], "shell-error");
  EXPECT_EQ(cmd["msg"], "command too long: 1048577 bytes, at most 1048576") << cmd.value("msg", "");
  auto text = v.call({{"type", "shell-input"}, {"req", "big-text"}, {"id", id}, {"text", huge}});
  EXPECT_EQ(text["type"], "shell-error");
  EXPECT_TRUE(text.value("msg", "").starts_with("input text too long")) << text.value("msg", "");
  auto path = v.call({{"type", "shell-open"}, {"req", "big-path"}, {"shell", std::string(5000, '/')}});
  EXPECT_EQ(path["type"], "shell-error");
  EXPECT_TRUE(path.value("msg", "").starts_with("shell path too long")) << path.value("msg", "");
  // Still serving.
  EXPECT_EQ(v.call({{"type", "shell-list"}, {"req", "l"}})["type"], "shell-list-result");
}

TEST(HostShells, WaitingRequestsAreBoundedPerSession) {
  ShellHome home;
  HostProcess host(opts(home));
  Viewer v(host);
  ASSERT_TRUE(v.ch);
  auto opened = v.call({{"type", "shell-open"}, {"req", "o"}, {"shell", "/bin/sh"}});
  ASSERT_EQ(opened["type"], "shell-opened") << opened;
  const std::string id = opened["id"];
  v.warmUp(id);
  auto busy = v.call({{"type", "shell-exec"}, {"req", "e"}, {"id", id}, {"cmd", "sleep 600"}});
  ASSERT_EQ(busy["running"], true) << busy;
  // Reads of a running command wait for it. The session's reader starts
  // them in order, so those past the bound are refused at once (a read that
  // finds output left over answers early and frees its place).
  const int sent = host::kMaxWaitingShellRequests + 4;
  for (int i = 0; i < sent; ++i) {
    v.send({{"type", "shell-read"}, {"req", "wait" + std::to_string(i)}, {"id", id}, {"timeout_ms", 600000}});
  }
  std::map<std::string, nlohmann::json> answers;
  int refused = 0;
  bool closed = false;
  auto collect = [&](const std::function<bool()>& until) {
    while (!until()) {
      auto r = v.nextJSONWhere([](const nlohmann::json& m) { return m.value("req", "").starts_with("wait"); }, 40s);
      ASSERT_TRUE(r) << answers.size() << " answered: " << v.lastError;
      auto [it, fresh] = answers.emplace((*r)["req"].get<std::string>(), *r);
      EXPECT_TRUE(fresh) << *r;
      if ((*r)["type"] != "shell-error") continue;
      // A read whose task had not yet looked the terminal up when the close
      // arrived finds it gone; that is its answer, not a refusal.
      if (closed && (*r)["msg"] == "no such terminal") continue;
      EXPECT_EQ((*r)["msg"], "too many shell requests waiting (at most 16)") << *r;
      ++refused;
    }
  };
  collect([&] { return refused > 0; });
  // Closing the shell answers the waiting reads, and requests are taken again.
  closed = true;
  v.send({{"type", "shell-close"}, {"req", "c"}, {"id", id}});
  collect([&] { return answers.size() == size_t(sent); });
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 4);
  nlohmann::json again;
  for (int i = 0; i < 100; ++i) {
    again = v.call({{"type", "shell-open"}, {"req", "again" + std::to_string(i)}, {"shell", "/bin/sh"}});
    if (again.value("msg", "").find("too many") == std::string::npos) break;  // the last answer's place came back
  }
  EXPECT_EQ(again["type"], "shell-opened") << again;
}

bool processAlive(pid_t pid) {
  // A zombie counts as gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

bool waitProcessGone(pid_t pid) {
  for (int i = 0; i < 1000 && processAlive(pid); ++i) std::this_thread::sleep_for(20ms);
  return !processAlive(pid);
}

// The number printed by a command (its last line of digits).
pid_t pidFrom(const std::string& output) {
  pid_t pid = 0;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) pid = std::stoi(line);
  }
  return pid;
}

// Clean-up after a host killed with SIGKILL. Its shells die of the hang-up of
// their terminals, but a job that ignores SIGHUP keeps running: the next host
// start sweeps it. A mistyped command line in between sweeps nothing, not
// even the shells of the host that is running.
TEST(HostShells, NextStartSweepsWhatAKilledHostLeftAndABadCommandLineDoesNot) {
  ShellHome home;
  // A cache folder that does not exist yet: the journal creates it.
  const std::string cache = (home.path() / "no-cache-yet").string();
  auto o = opts(home);
  o.env.push_back("XDG_CACHE_HOME=" + cache);
  auto first = std::make_unique<HostProcess>(o);
  Viewer v(*first);
  ASSERT_TRUE(v.ch);
  auto opened = v.call({{"type", "shell-open"}, {"req", "o"}, {"shell", home.bash()}});
  ASSERT_EQ(opened["type"], "shell-opened") << opened;
  const std::string id = opened["id"];
  v.warmUp(id);
  auto sh = v.call({{"type", "shell-exec"}, {"req", "sh"}, {"id", id}, {"cmd", "echo $$"}});
  const pid_t shell = pidFrom(sh.value("output", ""));
  auto job = v.call({{"type", "shell-exec"}, {"req", "job"}, {"id", id}, {"cmd", "(trap '' HUP; exec sleep 1000) & echo $!"}});
  const pid_t leftover = pidFrom(job.value("output", ""));
  ASSERT_GT(shell, 0) << sh;
  ASSERT_GT(leftover, 0) << job;
  std::ifstream journal(cache + "/vormel-shell-pids");
  std::string firstLine;
  std::getline(journal, firstLine);
  EXPECT_TRUE(firstLine.starts_with("+" + std::to_string(shell) + " ")) << firstLine;

  const std::string badStart = "XDG_CACHE_HOME='" + cache + "' " VORMEL_BIN " --no-such-option 2>/dev/null";
  int status = std::system(badStart.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_TRUE(processAlive(shell)) << "a bad command line swept the running host's shell";
  auto still = v.call({{"type", "shell-exec"}, {"req", "still"}, {"id", id}, {"cmd", "echo still-here"}});
  EXPECT_EQ(still["exit"], 0) << still;

  v.ch.reset();
  first->kill9();
  ASSERT_TRUE(waitProcessGone(shell)) << "the shell should die of its terminal's hang-up";
  ASSERT_TRUE(processAlive(leftover));

  HostProcess second(o);
  EXPECT_TRUE(waitProcessGone(leftover)) << second.logText();
  EXPECT_TRUE(second.waitLog("[SHELL] sweep: killed 1 process(es) left of stale shell group " + std::to_string(shell)))
      << second.logText();
}

TEST(HostShells, ShellsSurviveAReplacedSessionWithoutAGraceTimer) {
  ShellHome home;
  HostProcess host(opts(home));
  Viewer first(host);
  ASSERT_TRUE(first.ch);
  auto opened = first.call({{"type", "shell-open"}, {"req", "o"}, {"shell", home.bash()}});
  ASSERT_EQ(opened["type"], "shell-opened");
  first.warmUp(opened["id"]);
  auto setX = first.call({{"type", "shell-exec"}, {"req", "e"}, {"id", opened["id"]}, {"cmd", "X=kept"}});
  ASSERT_EQ(setX["exit"], 0) << setX;

  Viewer second(host);
  ASSERT_TRUE(second.ch);
  // The replaced session's teardown runs after the new session started and
  // must leave the shells without a pending kill.
  ASSERT_TRUE(host.waitLog("[SHELL] grace timer not armed: a newer session has started", 20s)) << host.logText();
  auto r = second.call({{"type", "shell-exec"}, {"req", "e2"}, {"id", opened["id"]}, {"cmd", "echo $X"}});
  EXPECT_EQ(r["exit"], 0);
  EXPECT_NE(r["output"].get<std::string>().find("kept\n"), std::string::npos) << r;
}

TEST(HostShells, CommandLineClient) {
  ShellHome home;
  HostProcess host(opts(home));
  int status = -1;
  auto opened = nlohmann::json::parse(testing::runClient(host, "pw", "shell open " + home.bash(), &status), nullptr, false);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(opened.value("type", ""), "shell-opened") << opened;
  const std::string id = opened["id"];

  // The first command may end on the quiet period while the shell starts.
  auto r = nlohmann::json::parse(testing::runClient(host, "pw", "shell exec " + id + " true", &status), nullptr, false);
  for (int i = 0; i < 20 && status == client::kStillRunningStatus; ++i) {
    r = nlohmann::json::parse(testing::runClient(host, "pw", "shell read " + id + " 1000", &status), nullptr, false);
  }
  EXPECT_EQ(status, 0) << r;

  // Shells outlive each client connection; exec exits with the command's status.
  std::string out = testing::runClient(host, "pw", "shell exec " + id + " \"echo from-client; (exit 7)\"", &status);
  EXPECT_EQ(status, 7) << out;
  auto j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_EQ(j["exit"], 7);
  EXPECT_NE(j["output"].get<std::string>().find("from-client\n"), std::string::npos);

  out = testing::runClient(host, "pw", "--text shell exec " + id + " echo readable", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("readable\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"output\""), std::string::npos) << out;

  out = testing::runClient(host, "pw", "--text shell list", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, id + " " + home.bash() + " running\n");

  out = testing::runClient(host, "pw", "shell exec no-such-id true", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("no such terminal"), std::string::npos) << out;

  testing::runClient(host, "pw", "shell frobnicate", &status);
  EXPECT_EQ(status, 2);

  out = testing::runClient(host, "pw", "shell close-all", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("shell-closed-all"), std::string::npos);
}

}  // namespace
}  // namespace vormel
