// The session's write path, dispatch and frame routing, in process.
#include <gtest/gtest.h>

#include <latch>
#include <sys/socket.h>
#include <nlohmann/json.hpp>
#include <tuple>

#include "platform/synthetic/capture_synthetic.h"
#include "base/crypto.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "protocol/handshake.h"
#include "protocol/secure_channel.h"
#include "protocol/video_header.h"
#include "net/websocket.h"
#include "host/session.h"
#include "host/video/display_change.h"
#include "support/bare_host.h"
#include "support/manual_clock.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::LogCapture;

// A connection whose writes follow a script: block until released, fail or succeed.
class ScriptedConn : public net::MessageConn {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool block = false;
  std::deque<bool> results;  // next write results; empty = succeed
  int writes = 0;
  int entered = 0;  // writes begun, blocked or not
  std::atomic<bool> closed{false};

  Result<net::Message> readMessage() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed.load(); });
    return fail("closed");
  }
  Status writeMessage(int, std::span<const std::span<const uint8_t>>) override {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return !block || closed.load(); });
    ++writes;
    cv.notify_all();
    if (closed) return fail("closed");
    if (results.empty()) return {};
    bool ok = results.front();
    results.pop_front();
    if (ok) return {};
    return fail("write: broken pipe");
  }
  using net::MessageConn::writeMessage;
  void close() override {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
};

std::unique_ptr<protocol::SecureChannel> hostChannel(std::unique_ptr<net::MessageConn> conn) {
  std::array<uint8_t, 32> shared{};
  std::array<uint8_t, 16> n{};
  return std::move(*protocol::newSecureChannel(std::move(conn), shared, "", n, n, false));
}

// A host whose sessions time out quickly.
HostContext shortTimings() {
  HostContext host;
  host.sessionTimings.readIdle = 400ms;
  host.sessionTimings.heartbeat = 60s;
  host.sessionTimings.controlQueueWait = 200ms;
  return host;
}

TEST(SessionWrite, StalledWriterLetsTheNinthQueuedMessageTimeOut) {
  const HostContext host = shortTimings();
  LogCapture logs;
  auto conn = std::make_unique<ScriptedConn>();
  ScriptedConn* c = conn.get();
  c->block = true;
  auto s = std::make_shared<Session>(host, hostChannel(std::move(conn)), false);
  std::jthread writer([&] { s->writeLoop(); });
  ASSERT_TRUE(s->writeJSON({{"type", "x"}}));  // taken by the writer, which then stalls
  {
    // The writer has taken it and is now stalled inside the write.
    std::unique_lock lock(c->mu);
    c->cv.wait(lock, [&] { return c->entered >= 1; });
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s->writeJSON({{"type", "x"}})) << i;
  EXPECT_FALSE(s->writeJSON({{"type", "x"}}));
  EXPECT_EQ(logs.count("writeJSON: queue full for 5s, dropped control message"), 1);
  s->writeQueues().close();
  c->close();
  EXPECT_FALSE(s->writeJSON({{"type", "x"}}));  // ending: false at once, no log line
  EXPECT_EQ(logs.count("queue full"), 1);
}

TEST(SessionWrite, ThreeFailuresInARowCloseTheConnection) {
  const HostContext host = shortTimings();
  LogCapture logs;
  auto conn = std::make_unique<ScriptedConn>();
  ScriptedConn* c = conn.get();
  c->results = {false, false, true, false, false, false};
  auto s = std::make_shared<Session>(host, hostChannel(std::move(conn)), false);
  std::jthread writer([&] { s->writeLoop(); });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(s->writeJSON({{"type", "x"}}));
  writer.join();  // the writer ends by itself on the third failure in a row
  EXPECT_TRUE(c->closed);
  EXPECT_EQ(c->writes, 6) << "a success resets the count";
  EXPECT_EQ(logs.count("(3/3)"), 1);
  EXPECT_EQ(logs.count("(2/3)"), 2);
}

// Messages waiting in the queues when the writer comes to them go out
// together over a WebSocket, in order (the reader checks every counter),
// and a close queued behind them waits until they are on the wire.
TEST(SessionWrite, WaitingMessagesGoOutTogetherBeforeAQueuedClose) {
  const HostContext host = shortTimings();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto ws = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(fds[1]), net::WebSocketOptions{});
  ws->markAuthenticated();
  net::WebSocketConn* raw = ws.get();
  auto s = std::make_shared<Session>(host, hostChannel(std::move(ws)), false, SessionKind::kViewer, raw);
  std::array<uint8_t, 32> shared{};
  std::array<uint8_t, 16> n{};
  auto viewer = std::move(*protocol::newSecureChannel(
      std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(fds[0]), net::WebSocketOptions{.client = true}),
      shared, "", n, n, true));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(s->writeJSON({{"type", "x"}, {"n", i}}));
  s->replaceAndClose();  // the notice, then the close: the queue's last two places
  std::jthread writer([&] { s->writeLoop(); });
  for (int i = 0; i < 6; ++i) {
    auto m = viewer->readMessage();
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    auto j = nlohmann::json::parse(textOf(m->data));
    EXPECT_EQ(j.value("n", -1), i);
  }
  auto notice = viewer->readMessage();
  ASSERT_TRUE(notice) << notice.error().message();
  EXPECT_EQ(textOf(notice->data), kReplacedMessage);
  EXPECT_FALSE(viewer->readMessage());  // then the connection ends
  writer.join();
}

// Records what goes over the side path.
class FakeRTC : public RTCVideo {
 public:
  bool open = true;
  uint64_t buffered = 0;
  bool sendOK = true;
  int sent = 0;
  bool isOpen() override { return open; }
  uint64_t bufferedAmount() override { return buffered; }
  Status send(std::span<const uint8_t>) override {
    if (!sendOK) return fail("send failed");
    ++sent;
    return {};
  }
  void close() override {}
};

// Sessions whose streams read the time from `clock`, which moves only when
// the test says (keyframe pins last 150 to 1500 ms).
struct FrameHost {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  HostContext host = [this] {
    HostContext h;
    h.clock = clock;
    return h;
  }();
  std::shared_ptr<Session> session() {
    return std::make_shared<Session>(host, hostChannel(std::make_unique<ScriptedConn>()), false);
  }
};

TEST(SessionFrames, RoutingByPinAndSidePathBuffer) {
  LogCapture logs;
  FrameHost frames;
  auto& clock = frames.clock;
  auto s = frames.session();
  auto rtc = std::make_shared<FakeRTC>();
  s->video().exchangeRTC(rtc);
  s->video().setBitrate(2000);
  std::stop_source stop;
  auto frame = [] { return std::vector<uint8_t>(1000, 0); };

  s->video().enqueueFrame(frame(), true, stop.get_token());
  s->video().enqueueFrame(frame(), false, stop.get_token());  // pinned behind the keyframe
  EXPECT_EQ(s->writeQueues().writeChSize(), 2u);
  EXPECT_EQ(rtc->sent, 0);

  clock->advance(2s);  // the keyframe's pin is over
  rtc->buffered = 70000;  // limit 75000 at 2 Mbit/s
  s->video().enqueueFrame(frame(), false, stop.get_token());
  EXPECT_EQ(rtc->sent, 1);
  // A full channel buffer sends the picture over the WebSocket instead of
  // losing it; the spell is logged once and every such frame counted for
  // the bitrate worker.
  rtc->buffered = 80000;
  s->video().enqueueFrame(frame(), false, stop.get_token());
  EXPECT_EQ(rtc->sent, 1);
  EXPECT_EQ(s->writeQueues().pFrameChSize(), 1u);
  s->video().enqueueFrame(frame(), false, stop.get_token());
  EXPECT_EQ(logs.count("RTC channel full (buffered=80000): P-frames over the WebSocket"), 1);
  EXPECT_EQ(s->video().takeChannelDrops(), 2u);

  rtc->buffered = 0;
  rtc->sendOK = false;  // falls through to the WebSocket
  s->video().enqueueFrame(frame(), false, stop.get_token());
  EXPECT_EQ(s->writeQueues().pFrameChSize(), 1u);
  rtc->open = false;
  s->video().enqueueFrame(frame(), false, stop.get_token());
  EXPECT_EQ(s->writeQueues().pFrameChSize(), 1u);
  EXPECT_EQ(logs.count("WS P-frame evicted (writer behind): seq gap until next IDR"), 3);
  EXPECT_EQ(s->writeQueues().writeChSize(), 2u);

  // A keyframe takes the place of the P-frame still waiting: the writer can
  // no longer send that older picture after the keyframe.
  s->video().enqueueFrame(frame(), true, stop.get_token());
  EXPECT_EQ(s->writeQueues().pFrameChSize(), 0u);
  EXPECT_EQ(s->writeQueues().writeChSize(), 3u);
}

TEST(SessionFrames, EveryRouteIsRecordedForTheViewersNacks) {
  FrameHost frames;
  auto& clock = frames.clock;
  auto s = frames.session();
  auto rtc = std::make_shared<FakeRTC>();
  s->video().exchangeRTC(rtc);
  s->video().setBitrate(2000);
  std::stop_source stop;
  auto frame = [](uint32_t seq) {
    std::vector<uint8_t> f(200, uint8_t(seq));
    protocol::writeVideoHeader(std::span<uint8_t, protocol::kVideoHeaderSize>(f.data(), protocol::kVideoHeaderSize),
                               {.keyframe = false, .payloadLen = 200 - protocol::kVideoHeaderSize, .seq = seq});
    return f;
  };
  s->video().enqueueFrame(frame(1), true, stop.get_token());
  s->video().enqueueFrame(frame(2), false, stop.get_token());  // pinned: WebSocket
  clock->advance(2s);  // the keyframe's pin is over
  s->video().enqueueFrame(frame(3), false, stop.get_token());  // channel
  rtc->buffered = 80000;
  s->video().enqueueFrame(frame(4), false, stop.get_token());  // buffer full: the WebSocket slot
  rtc->buffered = 0;
  rtc->open = false;
  s->video().enqueueFrame(frame(5), false, stop.get_token());  // evicts 4
  s->video().enqueueFrame(frame(6), false, stop.get_token());  // evicts 5

  auto& h = *s->video().history();
  auto a = h.answerNack(std::vector<uint32_t>{2, 3, 6});
  ASSERT_EQ(a.resend.size(), 1u);
  EXPECT_EQ(protocol::parseVideoHeader(*a.resend[0])->seq, 3u);
  EXPECT_FALSE(a.keyframe);
  // 4 and 5 (evicted) are gone: one keyframe for both.
  EXPECT_TRUE(h.answerNack(std::vector<uint32_t>{4, 5}).keyframe);
  EXPECT_TRUE(h.takeKeyframeRequest());
  // The keyframe asked for closes the gap: the dropped picture is moved past.
  s->video().enqueueFrame(frame(7), true, stop.get_token());
  EXPECT_FALSE(h.answerNack(std::vector<uint32_t>{4}).keyframe);
}

TEST(SessionDispatch, VideoStatsAreStoredOrDroppedWhole) {
  auto s = std::make_shared<Session>(testing::bareHost(), hostChannel(std::make_unique<ScriptedConn>()), false);
  s->handleMessage(R"({"type":"video-stat","queueMs":12.5,"backlog":2,"LASTSEQ":77,"samples":4})");
  auto fb = s->video().viewerStats();
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->queueMs, 12.5);
  EXPECT_EQ(fb->lastSeq, 77u);
  EXPECT_EQ(fb->samples, 4);
  EXPECT_EQ(fb->fps, 0);  // a viewer that does not say its decode rate
  EXPECT_EQ(fb->dropped, 0);
  // The decode rate and drops, bounded.
  for (auto [msg, fps, dropped] : {std::tuple{R"({"type":"video-stat","samples":3,"fps":24.5,"dropped":7})", 24.5, 7},
                                   std::tuple{R"({"type":"video-stat","samples":3,"fps":1e9,"dropped":-3})", 1000.0, 0}}) {
    s->handleMessage(msg);
    fb = s->video().viewerStats();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->fps, fps) << msg;
    EXPECT_EQ(fb->dropped, dropped) << msg;
  }
  for (const char* bad : {R"({"type":"video-stat","lastSeq":-1})", R"({"type":"video-stat","samples":"x"})",
                          R"({"type":"video-stat","backlog":1.5})", R"({"type":"video-stat","fps":"fast"})",
                          R"({"type":"video-stat","dropped":0.5})", "not json", R"({"type":5})", "[1,2]"}) {
    s->handleMessage(bad);
    EXPECT_EQ(s->video().viewerStats(), fb) << bad;
  }
  s->handleMessage(R"({"type":"request-keyframe"})");
  EXPECT_TRUE(s->video().keyframeRequested());
}

// A whole session over an in-memory connection with the synthetic back end.
struct LiveSession : ::testing::Test {
  capture::SyntheticBackend* backend = nullptr;
  HostContext context;
  std::unique_ptr<protocol::SecureChannel> viewer;
  std::jthread host;

  void SetUp() override {
    auto made = capture::Capture::create(
        [this](const capture::CaptureCallbacks& callbacks) -> Result<std::unique_ptr<capture::CaptureBackend>> {
          auto b = std::make_unique<capture::SyntheticBackend>(callbacks);
          backend = b.get();
          return b;
        });
    ASSERT_TRUE(made);
    context.desktop.capture = std::move(*made);
    capture::SyntheticDisplay d;
    d.w = d.pw = 320;
    d.h = d.ph = 240;
    backend->setDisplays({d});
  }
  void connect() {
    auto [a, b] = testing::PipeConn::makePair();
    host = std::jthread([this, conn = std::move(a)]() mutable { serveSession(context, std::move(conn), false); });
    auto ch = protocol::performHandshakeClient(std::move(b), "");
    ASSERT_TRUE(ch);
    viewer = std::move(*ch);
  }
  std::optional<nlohmann::json> nextJSON(const std::string& type) {
    viewer->setReadDeadline(Clock::now() + 10s);
    for (;;) {
      auto m = viewer->readMessage();
      if (!m) return std::nullopt;
      if (m->type != net::kTextMessage) continue;
      auto j = nlohmann::json::parse(m->data.begin(), m->data.end());
      if (j["type"] == type) return j;
    }
  }
};

TEST_F(LiveSession, CaptureFailureAtStartSendsErrorAndKeepsTheSession) {
  backend->setDisplays({});
  connect();
  auto err = nextJSON("error");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["msg"], "capture unavailable after 4 attempt(s): no displays available");
  // Still alive: a source switch after displays return starts capture.
  capture::SyntheticDisplay d;
  d.w = d.pw = 320;
  d.h = d.ph = 240;
  backend->setDisplays({d});
  std::string sw = R"({"type":"switch","mode":"monitor","id":0})";
  ASSERT_TRUE(viewer->writeMessage(net::kTextMessage, crypto::bytesOf(sw)));
  auto cfg = nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["w"], 320);
  viewer->close();
}

// A display plugged in beside the captured one: the viewer that has a list
// gets the new one, with the captured display's new place; unplugged, the
// list shrinks again.
TEST_F(LiveSession, DisplaysPluggedBesideTheCapturedOneAreListedAgain) {
  connect();
  ASSERT_TRUE(nextJSON("config"));
  auto list = nextJSON("monitors");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["list"].size(), 1u);
  EXPECT_EQ((*list)["active"], 0);
  const auto noRetry = [](std::chrono::milliseconds) {};
  capture::SyntheticDisplay captured;
  captured.w = captured.pw = 320;
  captured.h = captured.ph = 240;
  capture::SyntheticDisplay side = captured;
  side.id = 2;
  side.x = -320;
  backend->setDisplays({side, captured});
  followActiveDisplay(*context.desktop.capture, noRetry);
  list = nextJSON("monitors");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["list"].size(), 2u) << list->dump();
  EXPECT_EQ((*list)["active"], 1);
  EXPECT_EQ((*list)["list"][0]["x"], -320);
  EXPECT_EQ(currentSession()->video().source().monitor, 1);
  // The same layout again is no news.
  followActiveDisplay(*context.desktop.capture, noRetry);
  backend->setDisplays({captured});
  followActiveDisplay(*context.desktop.capture, noRetry);
  list = nextJSON("monitors");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["list"].size(), 1u) << list->dump();
  EXPECT_EQ((*list)["active"], 0);
  viewer->close();
}

// A side path whose send buffer the test sets, read by the bitrate worker.
class BufferedChannel : public RTCVideo {
 public:
  std::atomic<uint64_t> buffered{0};
  bool isOpen() override { return true; }
  uint64_t bufferedAmount() override { return buffered.load(); }
  Status send(std::span<const uint8_t>) override { return {}; }
  void close() override {}
};

TEST_F(LiveSession, TheBitrateFollowsTheChannelsSendBuffer) {
  LogCapture logs;
  connect();
  ASSERT_TRUE(nextJSON("config"));  // "quality": 10000 kbit/s
  auto s = currentSession();
  ASSERT_TRUE(s);
  auto ch = std::make_shared<BufferedChannel>();
  ch->buffered = 200000;  // over 150 ms of data at 10000 kbit/s
  s->video().exchangeRTC(ch);
  // Read everything the host sends, so that its writer never waits on us.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      viewer->setReadDeadline(Clock::now() + 200ms);
      (void)viewer->readMessage();
    }
  });
  // The worker's decisions are read from its log lines: each is logged once
  // the encoder has been told, and a slow test thread misses none of them
  // (the rate keeps falling while the buffer stays full).
  auto waitLog = [&](std::string_view line) {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (logs.has(line)) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitLog("ABR: bitrate=8500kbps buffered=200000")) << backend->lastRequestedKbps();
  EXPECT_LE(backend->lastRequestedKbps(), 8500);
  EXPECT_LE(s->video().targetBps(), 8500000);
  // An empty buffer is calm: the rate climbs back (without the viewer's
  // reports only the buffer and the channel's drops can lower it).
  ch->buffered = 0;
  ASSERT_TRUE(waitLog("buffered=0 ")) << backend->lastRequestedKbps();
  reader.request_stop();
  reader.join();
  viewer->close();
}

TEST_F(LiveSession, SilentViewerIsDisconnectedAfterTheIdleTime) {
  context.sessionTimings = shortTimings().sessionTimings;  // 400 ms instead of 120 s
  LogCapture logs;
  connect();
  ASSERT_TRUE(nextJSON("config"));
  host.join();  // serveSession returns once the read deadline passes
  EXPECT_EQ(logs.count("readLoop exit:"), 1);
  EXPECT_EQ(currentSession(), nullptr);
  EXPECT_FALSE(backend->running()) << "capture stopped with the session";
}

}  // namespace
}  // namespace vormel::host
