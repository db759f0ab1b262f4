// The WebRTC video transport: settings, ICE servers, and a session's offers,
// replacements and closes against a native peer on the same stack.
#include "host/video/rtc_video.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/config.h"
#include "host/session.h"
#include "protocol/secure_channel.h"
#include "support/log_capture.h"
#ifdef VORMEL_HAVE_WEBRTC
#include "support/rtc_peer.h"
#endif
#include "support/temp_dir.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RtcPeer;

// A UDP port nobody holds right now.
uint16_t freeUDPPort() {
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one at bind;
  // getsockname reads it back and ntohs turns it into host order. The socket is closed before
  // returning so that the transport under test can bind the number itself.
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin6_port);
}

// The process's settings: a shared port of its own and a relay host that
// never resolves, so no STUN request leaves the machine.
class RtcEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    port = freeUDPPort();
    host.settings = Settings((std::filesystem::path(dir.path()) / "vormel.ini").string());
    writeIni(fmt::format("[network]\nrtc_port = {}\n", port));
  }
  void writeIni(const std::string& network) {
    std::ofstream(std::filesystem::path(dir.path()) / "vormel.ini") << network << "[cloud]\nrelay = relay.invalid\n";
  }
  testing::TempDir dir{"vormel-rtc"};
  uint16_t port = 0;
  HostContext host;  // its sessions read these settings
};
// GoogleTest takes ownership and deletes the environment; this pointer only lets the tests reach
// the port and rewrite the settings.
RtcEnv* env = static_cast<RtcEnv*>(::testing::AddGlobalTestEnvironment(new RtcEnv));

TEST(RTCSettings, PortFromSettings) {
  struct Case {
    std::string network;
    uint16_t port;
  };
  const Case cases[] = {
      {"[network]\nrtc_port = 70000\n", 8081},
      {"[network]\nrtc_port = 0\n", 8081},
      {"[network]\nrtc_port = eighty\n", 8081},
      {"[network]\n", 8081},
      {"[network]\nrtc_port = 9000\n", 9000},
      {"[network]\nrtc_port = 65535\n", 65535},
  };
  for (const auto& c : cases) {
    env->writeIni(c.network);
    EXPECT_EQ(rtcPortSetting(env->host.settings), c.port) << c.network;
  }
  env->writeIni(fmt::format("[network]\nrtc_port = {}\n", env->port));
}

TEST(RTCSettings, IceServersFromTheRelayElseDefaultStun) {
  auto servers = rtcIceServers(env->host.settings, nullptr);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, (std::vector<std::string>{"stun:relay.invalid:3478", "stun:stun.l.google.com:19302"}));
  EXPECT_EQ(servers[0].username, "");

  const ICEConfig relay{{"turn:relay.invalid:3478?transport=udp"}, "u 1", "p@ss"};
  servers = rtcIceServers(env->host.settings, &relay);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, (std::vector<std::string>{"turn:relay.invalid:3478?transport=udp"}));
  EXPECT_EQ(servers[0].username, "u 1");
  EXPECT_EQ(servers[0].credential, "p@ss");

  // A configuration without URLs counts as none.
  const ICEConfig noURLs{{}, "u", "p"};
  EXPECT_EQ(rtcIceServers(env->host.settings, &noURLs)[0].urls.size(), 2u);
}

#ifdef VORMEL_HAVE_WEBRTC

// The host side sees the channel open once the open acknowledgement has
// crossed the association, shortly after the peer does.
bool waitOpen(RTCVideo& r) {
  // Polls up to 3000 times at 10 ms, about 30 seconds, and returns early once the channel is open.
  // The final isOpen call decides the result, so a timeout reads as false.
  for (int i = 0; i < 3000 && !r.isOpen(); ++i) std::this_thread::sleep_for(10ms);
  return r.isOpen();
}

// The UDP ports of an SDP's UDP candidates.
std::vector<int> udpCandidatePorts(const std::string& sdp) {
  std::vector<int> out;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("a=candidate:")) continue;
    std::istringstream f(line);
    std::string foundation, component, transport, priority, address;
    int port = 0;
    // The first token holds the "a=candidate:" prefix together with the foundation, which makes
    // the port the sixth token. TCP candidates and lines that break off before the port are
    // skipped, so an empty result means no usable UDP candidate.
    if (f >> foundation >> component >> transport >> priority >> address >> port && (transport == "UDP" || transport == "udp")) {
      out.push_back(port);
    }
  }
  return out;
}

// A host channel over a connection that accepts every write and reads
// nothing until closed.
class SilentConn : public net::MessageConn {
 public:
  Result<net::Message> readMessage() override {
    std::unique_lock lock(mu_);
    // The predicate is tested under the lock before waiting, so a close that came first ends the
    // read at once and a spurious wakeup does not.
    cv_.wait(lock, [&] { return closed_; });
    return fail("closed");
  }
  Status writeMessage(int, std::span<const std::span<const uint8_t>>) override { return {}; }
  using net::MessageConn::writeMessage;
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Deadlines are ignored, so a blocked read ends only through close().
  void setReadDeadline(std::chrono::steady_clock::time_point) override {}
  void setWriteDeadline(std::chrono::steady_clock::time_point) override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

std::shared_ptr<Session> newSession(bool cloud = false) {
  std::array<uint8_t, 32> shared{};
  std::array<uint8_t, 16> n{};
  auto ch = protocol::newSecureChannel(std::make_unique<SilentConn>(), shared, "", n, n, false);
  return std::make_shared<Session>(env->host, std::move(*ch), cloud);
}

// The next "rtc-answer" the session queued, reading past other messages.
std::optional<std::string> nextAnswer(Session& s, std::chrono::milliseconds within = 1s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (auto job = s.writeQueues().pop(until)) {
    if (job->msgType != 1) continue;
    auto j = nlohmann::json::parse(job->data.begin(), job->data.end(), nullptr, false);
    if (j.value("type", "") == "rtc-answer") return j.value("sdp", "");
  }
  return std::nullopt;
}

std::shared_ptr<RTCVideo> currentRTC(Session& s) {
  return s.video().rtc();
}

class RTCStackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rtc::available()) << "webrtcbin is missing (gstreamer1.0-plugins-bad, gstreamer1.0-nice)"; }
  // Offers from peer through the session's handler and applies the answer.
  static bool connect(Session& s, RtcPeer& peer) {
    std::string offer = peer.offer();
    if (offer.empty()) return false;
    handleRTCOffer(s.video(), {{"type", "rtc-offer"}, {"sdp", offer}});
    auto answer = nextAnswer(s);
    return answer && peer.applyAnswer(*answer);
  }
};

TEST_F(RTCStackTest, DirectSessionsGatherOnTheSharedPortRelaySessionsDoNot) {
  LogCapture logs;
  RtcPeer a;
  a.createChannel("video");
  auto direct = newRTCVideo(env->host.settings, a.offer(), false, nullptr);
  ASSERT_TRUE(direct) << direct.error().message();
  auto ports = udpCandidatePorts((*direct)->answerSDP());
  ASSERT_FALSE(ports.empty()) << (*direct)->answerSDP();
  for (int p : ports) EXPECT_EQ(p, env->port) << (*direct)->answerSDP();
  EXPECT_TRUE(logs.has(fmt::format("RTC: ICE muxed on UDP :{}", env->port)));

  RtcPeer b;
  b.createChannel("video");
  auto relay = newRTCVideo(env->host.settings, b.offer(), true, nullptr);
  ASSERT_TRUE(relay) << relay.error().message();
  ports = udpCandidatePorts((*relay)->answerSDP());
  ASSERT_FALSE(ports.empty()) << (*relay)->answerSDP();
  for (int p : ports) EXPECT_NE(p, env->port) << (*relay)->answerSDP();
}

// Two viewers' offers at once (one replacing the other, say): the newer
// transport closes the one holding the shared port while that one may still
// be answering on its own thread. Each answer completes or fails cleanly;
// nothing is torn down under a transport that is still being built.
TEST_F(RTCStackTest, DirectOffersAtOnceTakeTheSharedPortOverCleanly) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<RtcPeer>> peers;
    std::vector<std::string> offers;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(std::make_unique<RtcPeer>());
      peers.back()->createChannel("video");
      offers.push_back(peers.back()->offer());
      ASSERT_FALSE(offers.back().empty());
    }
    std::vector<Result<std::shared_ptr<RTCVideoTransport>>> results(offers.size(), fail("not run"));
    {
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < offers.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = newRTCVideo(env->host.settings, offers[i], false, nullptr); });
      }
    }
    int answered = 0;
    for (auto& r : results) {
      if (r) {
        ++answered;
        EXPECT_FALSE((*r)->answerSDP().empty());
      } else {
        EXPECT_FALSE(r.error().message().empty());
      }
    }
    EXPECT_GE(answered, 1) << "round " << round;
    for (auto& r : results) {
      if (r) (*r)->close();
    }
  }
}

TEST_F(RTCStackTest, FramesReachThePeerAndASecondOfferReplacesTheFirst) {
  LogCapture logs;
  auto s = newSession();
  RtcPeer first;
  first.createChannel("video");
  ASSERT_TRUE(connect(*s, first));
  ASSERT_TRUE(first.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN));
  auto firstRTC = currentRTC(*s);
  ASSERT_TRUE(firstRTC);
  ASSERT_TRUE(waitOpen(*firstRTC));
  const std::vector<uint8_t> frame(3000, 7);
  ASSERT_TRUE(firstRTC->send(frame));
  auto got = first.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, frame);
  EXPECT_TRUE(logs.has("RTC: video data channel open"));
  EXPECT_TRUE(logs.has("RTC: connection state connected"));

  RtcPeer second;
  second.createChannel("video");
  ASSERT_TRUE(connect(*s, second));
  ASSERT_TRUE(second.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN));
  auto secondRTC = currentRTC(*s);
  EXPECT_NE(secondRTC, firstRTC);
  EXPECT_FALSE(firstRTC->isOpen());
  EXPECT_EQ(firstRTC->send(frame).error().message(), "rtc video channel not open");
  EXPECT_TRUE(first.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED)) << "the replaced transport is closed";
  ASSERT_TRUE(waitOpen(*secondRTC));
  ASSERT_TRUE(secondRTC->send(frame));
  ASSERT_TRUE(second.next());

  // "rtc-close" takes the transport out at once and closes it on a task.
  handleRTCClose(s->video());
  EXPECT_FALSE(currentRTC(*s));
  EXPECT_TRUE(second.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED));
  // Without a transport it changes nothing.
  handleRTCClose(s->video());
  EXPECT_FALSE(currentRTC(*s));
  s->tasks().stopAndJoin();
}

// An offer that is SDP with a data channel section but that the stack
// refuses (no ICE credentials), as a re-offer may be.
std::string withoutIceCredentials(const std::string& offer) {
  std::istringstream lines(offer);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("a=ice-ufrag:") || line.starts_with("a=ice-pwd:")) continue;
    out += line + "\n";
  }
  return out;
}

TEST_F(RTCStackTest, AReofferThatFailsLeavesTheWorkingTransportInPlace) {
  LogCapture logs;
  auto s = newSession();
  RtcPeer first;
  first.createChannel("video");
  ASSERT_TRUE(connect(*s, first));
  auto firstRTC = currentRTC(*s);
  ASSERT_TRUE(firstRTC);
  ASSERT_TRUE(waitOpen(*firstRTC));

  RtcPeer second;
  second.createChannel("video");
  const std::string offer = second.offer();
  ASSERT_FALSE(offer.empty());
  handleRTCOffer(s->video(), {{"type", "rtc-offer"}, {"sdp", withoutIceCredentials(offer)}});
  EXPECT_TRUE(logs.has("rtc offer failed: ")) << "the broken offer is refused by the stack";
  EXPECT_EQ(currentRTC(*s), firstRTC);
  EXPECT_TRUE(firstRTC->isOpen());
  const std::vector<uint8_t> frame(2000, 9);
  ASSERT_TRUE(firstRTC->send(frame));
  auto got = first.next();
  ASSERT_TRUE(got) << "the first transport still carries pictures";
  EXPECT_EQ(got->data, frame);
  s->tasks().stopAndJoin();
}

TEST_F(RTCStackTest, ABurstOfOffersIsAnsweredOneAtATimeNewestLast) {
  LogCapture logs;
  auto s = newSession();
  std::vector<std::unique_ptr<RtcPeer>> peers;
  std::vector<std::string> offers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(std::make_unique<RtcPeer>());
    peers.back()->createChannel("video");
    offers.push_back(peers.back()->offer());
    ASSERT_FALSE(offers.back().empty());
  }
  for (const auto& offer : offers) s->handleMessage(nlohmann::json{{"type", "rtc-offer"}, {"sdp", offer}}.dump());
  for (int i = 0; i < 3000 && s->video().answeringOffers(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(s->video().answeringOffers());
  std::vector<std::string> answers;
  while (auto a = nextAnswer(*s, 0ms)) answers.push_back(*a);
  // The offer in flight when the others came, and the newest.
  ASSERT_GE(answers.size(), 1u);
  EXPECT_LE(answers.size(), 2u);
  EXPECT_GE(logs.count("rtc offer dropped: a newer one came before it was answered"), 3);
  ASSERT_TRUE(peers.back()->applyAnswer(answers.back()));
  ASSERT_TRUE(peers.back()->waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN));
  auto rtc = currentRTC(*s);
  ASSERT_TRUE(rtc);
  ASSERT_TRUE(waitOpen(*rtc));
  const std::vector<uint8_t> frame(1500, 3);
  ASSERT_TRUE(rtc->send(frame));
  ASSERT_TRUE(peers.back()->next());
  s->tasks().stopAndJoin();
}

TEST_F(RTCStackTest, AChannelOfAnotherLabelIsClosedAndVideoStays) {
  LogCapture logs;
  auto s = newSession();
  RtcPeer peer;
  peer.createChannel("video");
  peer.createChannel("chat", true);
  ASSERT_TRUE(connect(*s, peer));
  ASSERT_TRUE(peer.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN));
  EXPECT_TRUE(peer.waitState("chat", GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED));
  // Checked after "chat" has closed, so it shows that refusing one channel leaves the other open
  // on the same connection.
  EXPECT_EQ(peer.state("video"), GST_WEBRTC_DATA_CHANNEL_STATE_OPEN);
  EXPECT_TRUE(logs.has("RTC: ignoring unexpected data channel \"chat\""));
  auto r = currentRTC(*s);
  ASSERT_TRUE(waitOpen(*r));
  const std::vector<uint8_t> frame(100, 1);
  ASSERT_TRUE(r->send(frame));
  auto got = peer.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, frame);
}

TEST_F(RTCStackTest, ABadOfferIsLoggedUnansweredAndKeepsTheTransport) {
  auto s = newSession();
  RtcPeer peer;
  peer.createChannel("video");
  ASSERT_TRUE(connect(*s, peer));
  auto kept = currentRTC(*s);
  ASSERT_TRUE(kept);
  const std::string audioOnly = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  const nlohmann::json offers[] = {
      {{"type", "rtc-offer"}, {"sdp", "not an offer"}},
      {{"type", "rtc-offer"}, {"sdp", ""}},
      {{"type", "rtc-offer"}},
      {{"type", "rtc-offer"}, {"sdp", 42}},
      {{"type", "rtc-offer"}, {"sdp", audioOnly}},
  };
  for (const auto& o : offers) {
    LogCapture logs;
    handleRTCOffer(s->video(), o);
    EXPECT_TRUE(logs.has("rtc offer failed: ")) << o.dump();
    EXPECT_FALSE(nextAnswer(*s, 50ms)) << o.dump();
    EXPECT_EQ(currentRTC(*s), kept) << o.dump();
  }
  EXPECT_TRUE(peer.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN));
}

#endif  // VORMEL_HAVE_WEBRTC

}  // namespace
}  // namespace vormel::host
