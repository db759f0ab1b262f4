// Remote shells through a real host process: the shell- messages, replies
// matched by "req", and shells that survive a replaced session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include "client/lib/session_client.h"
#include "client/lib/shell_cli.h"
#include "base/crypto.h"
#include "protocol/secure_channel.h"
#include "support/host_process.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using Clock = std::chrono::steady_clock;

HostProcess::Options opts() {
  HostProcess::Options o;
  o.password = "pw";
  o.layoutJson = R"({"displays":[{"id":1,"w":320,"h":240}],"windows":[]})";
  return o;
}

struct Viewer {
  std::unique_ptr<protocol::SecureChannel> ch;

  explicit Viewer(const HostProcess& host) {
    client::DialOptions d;
    d.hostPort = host.addr();
    d.password = "pw";
    auto c = client::dialSession(d);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) ch = std::move(*c);
  }
  void send(const nlohmann::json& j) {
    std::string s = j.dump();
    ASSERT_TRUE(ch->writeMessage(net::kTextMessage, crypto::bytesOf(s)));
  }
  // The reply carrying `req`, skipping video and other messages.
  nlohmann::json reply(const std::string& req, std::chrono::milliseconds timeout = 40s) {
    ch->setReadDeadline(Clock::now() + timeout);
    for (;;) {
      auto m = ch->readMessage();
      if (!m) {
        ADD_FAILURE() << "no reply to " << req << ": " << m.error().message();
        return {};
      }
      if (m->type != net::kTextMessage) continue;
      auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
      if (j.is_object() && j.value("req", "") == req) return j;
    }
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
  HostProcess host(opts());
  Viewer v(host);
  ASSERT_TRUE(v.ch);
  auto opened = v.call({{"type", "shell-open"}, {"req", "o1"}, {"shell", "/bin/bash"}});
  ASSERT_EQ(opened["type"], "shell-opened") << opened;
  EXPECT_EQ(opened["shell"], "/bin/bash");
  std::string id = opened["id"];
  v.warmUp(id);

  // Two commands in flight on different terminals answer independently.
  // (zsh is left to the unit tests, which give it an empty start-up folder:
  // a user without ~/.zshrc would meet its first-run menu here.)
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

TEST(HostShells, ShellsSurviveAReplacedSessionWithoutAGraceTimer) {
  HostProcess host(opts());
  Viewer first(host);
  ASSERT_TRUE(first.ch);
  auto opened = first.call({{"type", "shell-open"}, {"req", "o"}, {"shell", "/bin/bash"}});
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
  HostProcess host(opts());
  int status = -1;
  auto opened = nlohmann::json::parse(testing::runClient(host, "pw", "shell open /bin/bash", &status), nullptr, false);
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
  EXPECT_EQ(out, id + " /bin/bash running\n");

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
