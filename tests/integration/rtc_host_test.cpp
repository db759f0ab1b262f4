// A real host process and a native WebRTC viewer: the viewer offers over its
// session, opens the "video" channel on the host's shared UDP port and gets
// P-frames there while keyframes stay on the WebSocket; after "rtc-close"
// every frame comes over the WebSocket again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/audio_header.h"
#include "protocol/video_header.h"
#include "support/host_process.h"
#include "support/viewer.h"
#include "unit/video_decode.h"

#ifdef VORMEL_HAVE_WEBRTC
#include "support/rtc_peer.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::RtcPeer;
using testing::TestViewer;

uint16_t freeUDPPort() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin6_port);
}

struct Received {
  protocol::VideoHeader h;
  std::vector<uint8_t> au;
  bool overChannel = false;
};

// Frames of both paths by sequence number, read by the WebSocket thread and
// the test's thread alike.
class FrameLog {
 public:
  void add(std::span<const uint8_t> msg, bool overChannel) {
    auto h = protocol::parseVideoHeader(msg);
    ASSERT_TRUE(h) << h.error().message();
    std::lock_guard lock(mu_);
    frames_[h->seq] = {*h, {msg.begin() + protocol::kVideoHeaderSize, msg.end()}, overChannel};
    cv_.notify_all();
  }
  // Waits until pred(frames) holds.
  bool waitUntil(const std::function<bool(const std::map<uint32_t, Received>&)>& pred,
                 std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(frames_); });
  }
  std::map<uint32_t, Received> snapshot() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Received> frames_;
};

TEST(RtcHost, PFramesOverTheChannelKeyframesOverTheWebSocketThenBack) {
  const uint16_t rtcPort = freeUDPPort();
  HostProcess::Options o;
  o.password = "pw";
  o.layoutJson = R"({"displays":[{"id":1,"w":640,"h":360}]})";
  // A relay host that never resolves: no STUN request leaves the machine.
  o.extraIni = fmt::format("[network]\nrtc_port = {}\n[cloud]\nrelay = relay.invalid\n", rtcPort);
  HostProcess host(o);
  TestViewer viewer(host, "pw");
  ASSERT_TRUE(viewer.connected()) << viewer.error;
  ASSERT_TRUE(viewer.nextJSON("config", 30s)) << host.logText();

  RtcPeer peer;
  ASSERT_TRUE(peer.ok()) << "webrtcbin is missing";
  peer.createChannel("video");
  std::string offer = peer.offer();
  ASSERT_FALSE(offer.empty());
  ASSERT_TRUE(viewer.send({{"type", "rtc-offer"}, {"sdp", offer}}));
  auto answer = viewer.nextJSON("rtc-answer", 60s);
  ASSERT_TRUE(answer) << host.logText();
  // Every host candidate of a direct session is on the shared port.
  const std::string sdp = (*answer)["sdp"];
  EXPECT_NE(sdp.find(fmt::format(" {} typ host", rtcPort)), std::string::npos) << sdp;
  ASSERT_TRUE(peer.applyAnswer(sdp));
  ASSERT_TRUE(peer.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)) << host.logText();
  ASSERT_TRUE(host.waitLog("RTC: video data channel open", 30s));
  EXPECT_TRUE(host.waitLog(fmt::format("RTC: ICE muxed on UDP :{}", rtcPort), 1s));

  FrameLog frames;
  std::atomic<bool> stop{false};
  std::jthread wsReader([&] {
    while (!stop) {
      if (auto f = viewer.nextFrame(500ms)) frames.add(*f, false);
    }
  });
  std::jthread dcReader([&] {
    while (!stop) {
      if (auto m = peer.next(500ms)) frames.add(m->data, true);
    }
  });
  auto countWhere = [](const std::map<uint32_t, Received>& m, auto pred) {
    return std::count_if(m.begin(), m.end(), [&](const auto& e) { return pred(e.second); });
  };
  // P-frames arrive over the channel; a keyframe asked for meanwhile takes
  // the WebSocket.
  ASSERT_TRUE(frames.waitUntil([&](const auto& m) { return countWhere(m, [](const Received& r) { return r.overChannel; }) >= 20; }))
      << host.logText();
  const uint32_t keyAsked = frames.snapshot().rbegin()->first;
  ASSERT_TRUE(viewer.send({{"type", "request-keyframe"}}));
  ASSERT_TRUE(frames.waitUntil([&](const auto& m) {
    auto after = m.upper_bound(keyAsked);
    bool key = std::any_of(after, m.end(), [](const auto& e) { return e.second.h.keyframe; });
    return key && countWhere(m, [&](const Received& r) { return r.overChannel && r.h.seq > keyAsked + 30; }) >= 10;
  })) << host.logText();

  // After "rtc-close", everything comes over the WebSocket.
  ASSERT_TRUE(viewer.send({{"type", "rtc-close"}}));
  EXPECT_TRUE(peer.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED));
  const uint32_t closedAt = frames.snapshot().rbegin()->first;
  ASSERT_TRUE(frames.waitUntil([&](const auto& m) {
    return countWhere(m, [&](const Received& r) { return !r.overChannel && r.h.seq > closedAt + 5; }) >= 30;
  })) << host.logText();
  stop = true;
  wsReader.join();
  dcReader.join();

  auto all = frames.snapshot();
  int keysOverChannel = 0, pOverChannel = 0, lateOverChannel = 0;
  for (const auto& [seq, r] : all) {
    if (r.overChannel) {
      keysOverChannel += r.h.keyframe;
      pOverChannel += !r.h.keyframe;
      // A frame or two may still be on its way when the close is sent.
      lateOverChannel += seq > closedAt + 5;
    }
  }
  EXPECT_EQ(keysOverChannel, 0);
  EXPECT_GE(pOverChannel, 30);
  EXPECT_EQ(lateOverChannel, 0);

  // In order of sequence, both paths together decode: a gap (a frame the
  // unreliable channel lost) is only allowed to skip until the next keyframe.
  testing::TestDecoder dec(false);
  uint32_t prev = 0;
  bool synced = false;
  int decoded = 0;
  for (const auto& [seq, r] : all) {
    if (prev != 0 && seq != prev + 1) synced = false;
    prev = seq;
    if (r.h.keyframe) synced = true;
    if (!synced) continue;
    int before = dec.errors();
    decoded += static_cast<int>(dec.decode(r.au).size());
    EXPECT_EQ(dec.errors(), before) << "seq " << seq << (r.overChannel ? " (channel)" : " (WebSocket)");
  }
  EXPECT_GE(decoded, 60);
}


// A picture the viewer names in a "frame-nack" on the channel comes again,
// byte for byte; a message of another kind is logged and changes nothing.
TEST(RtcHost, ANackedChannelPictureIsSentAgain) {
  const uint16_t rtcPort = freeUDPPort();
  HostProcess::Options o;
  o.password = "pw";
  o.layoutJson = R"({"displays":[{"id":1,"w":640,"h":360}]})";
  o.extraIni = fmt::format("[network]\nrtc_port = {}\n[cloud]\nrelay = relay.invalid\n", rtcPort);
  HostProcess host(o);
  TestViewer viewer(host, "pw");
  ASSERT_TRUE(viewer.connected()) << viewer.error;
  ASSERT_TRUE(viewer.nextJSON("config", 30s)) << host.logText();
  RtcPeer peer;
  peer.createChannel("video");
  ASSERT_TRUE(viewer.send({{"type", "rtc-offer"}, {"sdp", peer.offer()}}));
  auto answer = viewer.nextJSON("rtc-answer", 60s);
  ASSERT_TRUE(answer) << host.logText();
  ASSERT_TRUE(peer.applyAnswer((*answer)["sdp"]));
  ASSERT_TRUE(peer.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)) << host.logText();
  std::atomic<bool> stop{false};
  std::jthread wsReader([&] {
    while (!stop) (void)viewer.nextFrame(500ms);
  });

  std::optional<RtcPeer::Message> first;
  for (int i = 0; i < 600 && !first; ++i) {
    if (auto m = peer.next(100ms)) first = std::move(m);
  }
  ASSERT_TRUE(first) << host.logText();
  const uint32_t seq = protocol::parseVideoHeader(first->data)->seq;
  ASSERT_TRUE(peer.sendText("video", "not a nack"));
  ASSERT_TRUE(peer.sendText("video", nlohmann::json{{"type", "frame-nack"}, {"seqs", {seq}}}.dump()));
  bool again = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !again && std::chrono::steady_clock::now() < until;) {
    auto m = peer.next(500ms);
    again = m && protocol::parseVideoHeader(m->data)->seq == seq;
    if (again) EXPECT_EQ(m->data, first->data);
  }
  stop = true;
  EXPECT_TRUE(again) << host.logText();
  EXPECT_TRUE(host.waitLog("RTC: channel message dropped: frame-nack: not a JSON object", 5s)) << host.logText();
}

// With the viewer's "audio" channel open, the host's sound goes there (a
// generated tone stands in for the host's output), not on the WebSocket.
TEST(RtcHost, SoundGoesOnTheAudioChannelWhenTheViewerOpenedOne) {
  const uint16_t rtcPort = freeUDPPort();
  HostProcess::Options o;
  o.password = "pw";
  o.layoutJson = R"({"displays":[{"id":1,"w":320,"h":240}]})";
  o.extraIni = fmt::format("[network]\nrtc_port = {}\n[cloud]\nrelay = relay.invalid\n", rtcPort);
  o.env = {"VORMEL_SYNTHETIC_AUDIO=tone"};
  HostProcess host(o);
  TestViewer viewer(host, "pw");
  ASSERT_TRUE(viewer.connected()) << viewer.error;
  ASSERT_TRUE(viewer.nextJSON("config", 30s)) << host.logText();

  RtcPeer peer;
  ASSERT_TRUE(peer.ok()) << "webrtcbin is missing";
  peer.createChannel("video");
  peer.createChannel("audio");
  std::string offer = peer.offer();
  ASSERT_FALSE(offer.empty());
  ASSERT_TRUE(viewer.send({{"type", "rtc-offer"}, {"sdp", offer}}));
  auto answer = viewer.nextJSON("rtc-answer", 60s);
  ASSERT_TRUE(answer) << host.logText();
  ASSERT_TRUE(peer.applyAnswer((*answer)["sdp"]));
  ASSERT_TRUE(peer.waitState("audio", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)) << host.logText();
  ASSERT_TRUE(host.waitLog("RTC: audio data channel announced", 30s));

  ASSERT_TRUE(viewer.send({{"type", "audio-start"}}));
  auto on = viewer.nextJSON("audio");
  ASSERT_TRUE(on) << viewer.lastError;
  ASSERT_EQ(on->value("state", ""), "on");
  uint32_t seq = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int got = 0; got < 20;) {
    auto m = peer.next(10s);
    ASSERT_TRUE(m && std::chrono::steady_clock::now() < until) << "no audio on the channel\n" << host.logText();
    if (m->label != "audio") continue;
    auto p = protocol::parseAudioMessage(m->data);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->header.samples, 480);
    // Unordered: any order, never the same number twice in a row.
    EXPECT_NE(p->header.seq, seq);
    seq = p->header.seq;
    ++got;
  }
  // Nothing of it came on the WebSocket.
  ASSERT_TRUE(viewer.send({{"type", "audio-stop"}}));
  bool audioOnSocket = false;
  viewer.ch->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto m = viewer.ch->readMessage();
    ASSERT_TRUE(m) << m.error().message();
    if (m->type == protocol::kAudioMessage) audioOnSocket = true;
    if (m->type != net::kTextMessage) continue;
    auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
    if (j.is_object() && j.value("type", "") == "audio") {
      EXPECT_EQ(j.value("state", ""), "off");
      break;
    }
  }
  EXPECT_FALSE(audioOnSocket);
}

}  // namespace
}  // namespace vormel

#endif  // VORMEL_HAVE_WEBRTC
