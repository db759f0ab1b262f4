// Watchers of the live picture: they see the pictures the host encodes once
// for the live viewer (or for an agent), act on nothing, are capped in
// number, and one that stops reading never holds the live viewer up.
#include <gtest/gtest.h>

#include "protocol/video_header.h"
#include "support/host_process.h"
#include "support/viewer.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::TestViewer;

HostProcess::Options host(std::string extraIni = "") {
  HostProcess::Options o;
  o.password = "pw";
  o.extraIni = std::move(extraIni);
  return o;
}

bool keyframe(const std::vector<uint8_t>& f) {
  auto h = protocol::parseVideoHeader(f);
  return h && h->keyframe;
}

TEST(Watch, AWatcherSeesTheLivePictureFromAKeyframeAndActsOnNothing) {
  HostProcess h(host());
  TestViewer live(h, "pw");
  ASSERT_TRUE(live.connected()) << live.error;
  ASSERT_TRUE(live.nextFrame(20s)) << live.lastError;

  TestViewer watcher(h, "pw", "/ws/watch");
  ASSERT_TRUE(watcher.connected()) << watcher.error;
  auto watching = watcher.nextJSON("watching", 20s);
  ASSERT_TRUE(watching);
  EXPECT_EQ((*watching)["live"], "viewer");
  auto cfg = watcher.nextJSON("config", 20s);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->value("watch", false));
  auto first = watcher.nextFrame(20s);
  ASSERT_TRUE(first) << watcher.lastError;
  EXPECT_TRUE(keyframe(*first)) << "a watcher starts at a keyframe";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(watcher.nextFrame(20s)) << watcher.lastError;

  // Its input and shell requests go nowhere; the live viewer stays live.
  ASSERT_TRUE(watcher.send({{"type", "input-sync"}, {"id", 3}}));
  ASSERT_TRUE(watcher.send({{"type", "shell-list"}, {"req", "w1"}}));
  ASSERT_TRUE(watcher.send({{"type", "switch"}, {"monitor", 0}}));
  EXPECT_FALSE(watcher.nextJSONWhere(
      [](const nlohmann::json& j) {
        const std::string t = j.value("type", "");
        return t == "input-ack" || t == "shell-list-result";
      },
      1s));
  ASSERT_TRUE(live.sync(7));
  EXPECT_EQ(h.logText().find("closing previous session"), std::string::npos);
}

TEST(Watch, WatchersAreCappedAndOneThatStopsReadingNeverHoldsTheLiveViewerUp) {
  HostProcess h(host("[viewers]\nwatchers = 1\n"));
  TestViewer live(h, "pw");
  ASSERT_TRUE(live.nextFrame(20s)) << live.lastError;
  // This watcher never reads again.
  TestViewer stalled(h, "pw", "/ws/watch");
  ASSERT_TRUE(stalled.connected()) << stalled.error;
  ASSERT_TRUE(stalled.nextJSON("config", 20s));

  TestViewer extra(h, "pw", "/ws/watch");
  ASSERT_TRUE(extra.connected()) << extra.error;
  auto refused = extra.nextJSON("error", 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["msg"], "too many watchers (at most 1)");
  EXPECT_TRUE(extra.closedByHost(20s));

  // The live viewer keeps receiving while the stalled watcher falls behind.
  ASSERT_TRUE(h.waitLog("watcher falls behind", 60s)) << h.logText();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(live.nextFrame(20s)) << live.lastError;
}

TEST(Watch, AWatcherFollowsAnAgentsCapture) {
  HostProcess h(host());
  client::DialOptions d;
  d.hostPort = h.addr();
  d.password = "pw";
  d.tools = true;
  auto tools = client::dialSession(d);
  ASSERT_TRUE(tools) << tools.error().message();
  const std::string wait = R"({"type":"screen-wait","req":"w","quietMs":100,"timeoutMs":200})";
  ASSERT_TRUE((*tools)->writeMessage(net::kTextMessage, crypto::bytesOf(wait)));

  TestViewer watcher(h, "pw", "/ws/watch");
  ASSERT_TRUE(watcher.connected()) << watcher.error;
  auto agent = watcher.nextJSONWhere(
      [](const nlohmann::json& j) { return j.value("type", "") == "watching" && j.value("live", "") == "agent"; }, 20s);
  ASSERT_TRUE(agent);
  auto f = watcher.nextFrame(20s);
  ASSERT_TRUE(f) << watcher.lastError;
  EXPECT_TRUE(keyframe(*f));
}

}  // namespace
}  // namespace vormel
