// A real host process on loopback and a native viewer speaking the protocol.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/lib/session_client.h"
#include "base/crypto.h"
#include "protocol/handshake.h"
#include "protocol/secure_channel.h"
#include "protocol/video_header.h"
#include "net/websocket.h"
#include "support/run_command.h"
#include "support/host_process.h"
#include "support/viewer.h"
#include "unit/video_decode.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using net::Message;
using protocol::SecureChannel;
using testing::HostProcess;
using Clock = std::chrono::steady_clock;

// Displays are addressed by their index in this list and windows by their own id. The display with
// id 6 is therefore monitor 1 in the protocol (its name still says "Display 6"), while window 101
// is switched to as 101. The two sizes differ, so the config that follows a switch shows which
// source is being captured.
const char* kSmallLayout =
    R"({"displays":[{"id":5,"w":640,"h":360},{"id":6,"x":640,"w":320,"h":240}],
        "windows":[{"id":101,"app":"Terminal","title":"bash","x":10,"y":10,"w":320,"h":200},
                   {"id":102,"app":"Editor","title":"notes.txt","x":100,"y":50,"w":200,"h":120}]})";

// An empty password gives a host that viewers join with "". Tests that need other displays, no
// settings file or extra arguments change the returned options before they construct the
// HostProcess.
HostProcess::Options hostOpts(std::string password = "") {
  HostProcess::Options o;
  o.password = std::move(password);
  o.layoutJson = kSmallLayout;
  return o;
}

// A connection that passes everything through and keeps what it sent, so a
// test can replay, skip or corrupt frames below the secure channel.
class TamperConn : public net::MessageConn {
 public:
  explicit TamperConn(std::unique_ptr<net::WebSocketConn> inner) : inner_(std::move(inner)) {}
  Result<net::Message> readMessage() override { return inner_->readMessage(); }
  // Joins the parts into one buffer before passing them on, so last holds the whole message as it
  // goes to the websocket, already sealed by the secure channel above. Each write replaces the one
  // before.
  Status writeMessage(int type, std::span<const std::span<const uint8_t>> parts) override {
    last.clear();
    for (auto p : parts) last.insert(last.end(), p.begin(), p.end());
    return inner_->writeMessage(type, parts);
  }
  using net::MessageConn::writeMessage;
  void close() override { inner_->close(); }
  void setReadDeadline(Clock::time_point t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(Clock::time_point t) override { inner_->setWriteDeadline(t); }
  // Goes straight to the websocket, past the secure channel, so the channel's send counter does
  // not move and last stays as it was. The bytes are taken by value, so passing last itself is
  // fine.
  Status sendRaw(int type, std::vector<uint8_t> bytes) { return inner_->writeMessage(type, bytes); }
  // A sealed frame starts with its counter, eight bytes with the most significant first; the
  // tamper cases below rely on that when they set byte 7.
  std::vector<uint8_t> last;

 private:
  std::unique_ptr<net::WebSocketConn> inner_;
};

// A viewer whose connection keeps what it last sent and can send raw frames.
struct Viewer : testing::TestViewer {
  // Not owned: the TamperConn is moved into the base class, and this pointer is good only as long
  // as the connection held there.
  TamperConn* raw = nullptr;

  Viewer(std::unique_ptr<TamperConn> conn, const std::string& password)
      : TestViewer(std::move(conn), password) {}

  // This returns a value, so gtest's ASSERT macros cannot be used here; a failed handshake is
  // recorded by EXPECT and the viewer is returned all the same. That is why callers check v.ch, or
  // the first message, before going on.
  static Viewer connect(const HostProcess& host, const std::string& password) {
    auto ws = net::dialWebSocket(host.addr(), "/ws", 5s);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    auto tamper = std::make_unique<TamperConn>(std::move(*ws));
    // Taken before the move below leaves tamper empty. The object stays where it is on the heap,
    // so the pointer also survives the viewer being returned.
    TamperConn* raw = tamper.get();
    Viewer v(std::move(tamper), password);
    v.raw = raw;
    EXPECT_TRUE(v.connected()) << v.error;
    return v;
  }
};

// The header of a frame message; a frame that does not parse fails the test.
protocol::VideoHeader headerOf(const std::vector<uint8_t>& frame) {
  auto h = protocol::parseVideoHeader(frame);
  EXPECT_TRUE(h) << h.error().message();
  // A default header lets the caller run on; the EXPECT above has already marked the test as
  // failed.
  return h ? *h : protocol::VideoHeader{};
}

TEST(Host, AnonymousViewerGetsConfigListsAndDecodableNumberedVideo) {
  HostProcess host(hostOpts());
  auto v = Viewer::connect(host, "");
  ASSERT_TRUE(v.ch);
  auto cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["w"], 640);
  EXPECT_EQ((*cfg)["h"], 360);
  EXPECT_EQ((*cfg)["mode"], "monitor");
  EXPECT_EQ((*cfg)["id"], 0);
  EXPECT_EQ((*cfg)["codec"], "h264");
  // The lists follow the capture's start, so the first pictures may come
  // before them: every frame is kept while the lists are awaited.
  std::optional<nlohmann::json> monitors, windows;
  std::vector<std::vector<uint8_t>> frames;
  v.ch->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  while (!monitors || !windows || frames.size() < 12) {
    auto m = v.ch->readMessage();
    ASSERT_TRUE(m) << m.error().message();
    if (m->type == net::kBinaryMessage) {
      frames.emplace_back(m->data.begin(), m->data.end());
      continue;
    }
    auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
    if (j.value("type", "") == "monitors") monitors = j;
    if (j.value("type", "") == "windows") windows = j;
  }
  ASSERT_EQ((*monitors)["list"].size(), 2u);
  EXPECT_EQ((*monitors)["list"][1]["id"], 1);
  EXPECT_EQ((*monitors)["list"][1]["name"], "Display 6");
  EXPECT_EQ((*monitors)["list"][1]["x"], 640);
  ASSERT_EQ((*windows)["list"].size(), 2u);
  EXPECT_EQ((*windows)["list"][0]["hwnd"], 101);
  EXPECT_EQ((*windows)["list"][0]["title"], "Terminal \u2014 bash");

  testing::TestDecoder decoder(false);
  uint32_t lastSeq = 0;
  std::vector<uint8_t> firstLuma, lastLuma;
  for (int i = 0; i < 12; ++i) {
    const auto* f = &frames[i];
    auto h = protocol::parseVideoHeader(*f);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->cursorX, protocol::kNoCursor);
    uint32_t seq = h->seq;
    if (i == 0) {
      EXPECT_EQ(seq, 1u);
      EXPECT_TRUE(h->keyframe && !h->hevc) << "the first frame is an H.264 keyframe";
    } else {
      EXPECT_EQ(seq, lastSeq + 1);
    }
    lastSeq = seq;
    for (auto& pic : decoder.decode(std::span<const uint8_t>(*f).subspan(protocol::kVideoHeaderSize))) {
      EXPECT_EQ(pic.width, 640);
      EXPECT_EQ(pic.height, 360);
      if (firstLuma.empty()) firstLuma = pic.luma;
      lastLuma = pic.luma;
    }
  }
  EXPECT_EQ(decoder.errors(), 0);
  ASSERT_FALSE(firstLuma.empty());
  EXPECT_NE(firstLuma, lastLuma) << "the picture moves";
}

// 321x241 is captured as 320x240, each side brought down to an even number. The config must carry
// the encoded size, because the viewer sizes its picture by it, while the monitor list keeps 321.
TEST(Host, OddSizedDisplayIsDescribedByTheSizeThatIsEncoded) {
  HostProcess::Options o = hostOpts();
  o.layoutJson = R"({"displays":[{"id":3,"w":321,"h":241}],"windows":[]})";
  HostProcess host(o);
  auto v = Viewer::connect(host, "");
  ASSERT_TRUE(v.ch);
  auto cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["w"], 320);
  EXPECT_EQ((*cfg)["h"], 240);
  auto monitors = v.nextJSON("monitors");
  ASSERT_TRUE(monitors);
  EXPECT_EQ((*monitors)["list"][0]["w"], 321) << "the monitor list names the display's own size";
  testing::TestDecoder decoder(false);
  int pictures = 0;
  // Runs until the decoder hands out its first picture, since a frame need not give one at once.
  // If the frames stop coming, the ASSERT on nextFrame ends the loop.
  while (pictures == 0) {
    auto f = v.nextFrame();
    ASSERT_TRUE(f);
    for (auto& pic : decoder.decode(std::span<const uint8_t>(*f).subspan(21))) {
      EXPECT_EQ(pic.width, (*cfg)["w"]);
      EXPECT_EQ(pic.height, (*cfg)["h"]);
      ++pictures;
    }
  }
}

// One session goes through all the steps, so each one also shows that the message before it did
// not end the connection. Every expected config has to be read in turn, or a later step would
// match an older one.
TEST(Host, SourceSwitchesPresetsAndKeyframeRequests) {
  HostProcess host(hostOpts());
  auto v = Viewer::connect(host, "");
  ASSERT_TRUE(v.nextJSON("config"));

  ASSERT_TRUE(v.send({{"type", "switch"}, {"mode", "window"}, {"id", 101}}));
  auto cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["mode"], "window");
  EXPECT_EQ((*cfg)["id"], 101);
  EXPECT_EQ((*cfg)["w"], 320);
  EXPECT_EQ((*cfg)["h"], 200);

  // A display index out of range captures display 0.
  ASSERT_TRUE(v.send({{"TYPE", "switch"}, {"Mode", "monitor"}, {"id", 7}}));
  // The switch above spells its keys "TYPE" and "Mode" and is still obeyed, so key names are
  // matched without regard to case. Index 7 is past the two displays, and the reported id is the 0
  // really captured, not the 7 asked for.
  cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["mode"], "monitor");
  EXPECT_EQ((*cfg)["id"], 0);

  // The layout has windows 101 and 102 only, so this switch is answered with an error message. The
  // session goes on, as the switch to display 1 right after it shows.
  ASSERT_TRUE(v.send({{"type", "switch"}, {"mode", "window"}, {"id", 123}}));
  auto err = v.nextJSON("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["msg"].get<std::string>().find("window no longer available"), std::string::npos);

  ASSERT_TRUE(v.send({{"type", "switch"}, {"mode", "monitor"}, {"id", 1}}));
  cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["w"], 320);

  // Unknown presets and an unchanged preset change nothing; frames keep their numbering.
  ASSERT_TRUE(v.send({{"type", "preset"}, {"preset", "fast"}}));
  ASSERT_TRUE(v.send({{"type", "preset"}, {"preset", "quality"}}));
  // A type that is a number, and then a type nobody knows, must both be passed over without ending
  // the session.
  ASSERT_TRUE(v.send({{"type", 5}}));
  ASSERT_TRUE(v.send({{"type", "no-such-type"}}));
  ASSERT_TRUE(v.send({{"type", "request-keyframe"}}));
  // Messages arrive in the order sent, so once this line is logged the host has also read the four
  // messages before it.
  ASSERT_TRUE(host.waitLog("request-keyframe received"));
  // A frame of the running capture first, so that the numbering has begun
  // before the restart on any machine, however loaded.
  auto before = v.nextFrame();
  ASSERT_TRUE(before);
  // Compared with "greater than" further down, not with "plus one": the running capture may number
  // more frames before the restart takes hold.
  const uint32_t seqBefore = headerOf(*before).seq;
  ASSERT_TRUE(v.send({{"type", "preset"}, {"preset", "speed"}}));
  cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_NE(host.logText().find("preset changed to speed (codec h264)"), std::string::npos);
  auto f = v.nextFrame();
  ASSERT_TRUE(f);
  EXPECT_GT(headerOf(*f).seq, seqBefore) << "numbering continues across restarts";

  // The viewer can decode HEVC: capture restarts asking for it.
  ASSERT_TRUE(v.send({{"type", "preset"}, {"preset", "speed"}, {"codecs", {"h264", "hevc"}}}));
  // The preset is "speed" as before, and only the codec list is new. The fresh config shows that a
  // change of codec alone is enough to restart capture.
  cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["codec"], "hevc");
  f = v.nextFrame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(headerOf(*f).hevc) << "frames flagged HEVC";

  ASSERT_TRUE(v.send({{"type", "list"}}));
  EXPECT_TRUE(v.nextJSON("monitors"));
  EXPECT_TRUE(v.nextJSON("windows"));
  // Checked last, long after "fast" was read and after later presets were acted on, so a missing
  // line means it was ignored and not merely late.
  EXPECT_EQ(host.logText().find("preset changed to fast"), std::string::npos);
}

TEST(Host, ViewerQueueReportsLowerTheBitrate) {
  HostProcess host(hostOpts());
  auto v = Viewer::connect(host, "");
  ASSERT_TRUE(v.nextJSON("config"));
  // Each round first waits up to 400 ms for the log line, which also spaces the reports out, then
  // reads a frame and reports a 200 ms queue with that frame's real number. The loop stops as soon
  // as the bitrate has dropped, or after ten reports.
  for (int i = 0; i < 10 && !host.waitLog("ABR: bitrate=8500kbps", std::chrono::milliseconds(400)); ++i) {
    auto f = v.nextFrame();
    ASSERT_TRUE(f);
    ASSERT_TRUE(v.send({{"type", "video-stat"}, {"queueMs", 200}, {"backlog", 3}, {"lastSeq", headerOf(*f).seq}, {"samples", 5}}));
  }
  EXPECT_TRUE(host.waitLog("ABR: bitrate=8500kbps"));
}

// A viewer that decodes 40 pictures a second with pictures waiting in its
// decoder is sent fewer than that (0.9 of it), and its bitrate is cut too.
TEST(Host, ViewerDecodeReportsLowerTheFrameRate) {
  HostProcess host(hostOpts());
  auto v = Viewer::connect(host, "");
  ASSERT_TRUE(v.nextJSON("config"));
  for (int i = 0; i < 10 && !host.waitLog("ABR: fps=36 ", std::chrono::milliseconds(400)); ++i) {
    auto f = v.nextFrame();
    ASSERT_TRUE(f);
    ASSERT_TRUE(v.send({{"type", "video-stat"}, {"queueMs", 200}, {"backlog", 12}, {"lastSeq", headerOf(*f).seq},
                        {"samples", 5}, {"fps", 40}, {"dropped", 0}}));
  }
  EXPECT_TRUE(host.waitLog("ABR: fps=36 queueMs=200 viewerFps=40 viewerBacklog=12 viewerDrops=0 samples=5"));
  EXPECT_TRUE(host.waitLog("ABR: bitrate=8500kbps"));
}

// The layout file is rewritten while the host runs, and the viewer sends nothing: each new config
// must come from the host noticing the change by itself.
TEST(Host, DisplayChangesRestartCapture) {
  HostProcess host(hostOpts());
  auto v = Viewer::connect(host, "");
  ASSERT_TRUE(v.nextJSON("config"));
  // The captured display changes resolution.
  std::ofstream(host.layoutPath(), std::ios::trunc)
      << R"({"displays":[{"id":5,"w":800,"h":448},{"id":6,"x":800,"w":320,"h":240}]})";
  // The temporary stream above is closed at the end of its statement, so the whole layout is on
  // disk before this wait begins.
  auto cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["w"], 800);
  EXPECT_EQ((*cfg)["h"], 448);
  // It is unplugged: capture moves to the first remaining display.
  std::ofstream(host.layoutPath(), std::ios::trunc) << R"({"displays":[{"id":6,"w":320,"h":240}]})";
  cfg = v.nextJSON("config");
  ASSERT_TRUE(cfg);
  // The remaining display was index 1 and is now the only entry, so it is reported as 0. Its width
  // of 320 proves that the capture moved.
  EXPECT_EQ((*cfg)["id"], 0);
  EXPECT_EQ((*cfg)["w"], 320);
  EXPECT_TRUE(host.waitLog("display change: display 5 800x448 at (0,0) is now display 6 320x240 at (0,0); restarting capture"));
}

TEST(Host, PasswordProtectedHost) {
  HostProcess host(hostOpts("s3cret;pw"));
  {
    auto ws = net::dialWebSocket(host.addr(), "/ws", 5s);
    ASSERT_TRUE(ws);
    // The client finds the mismatch itself, by checking the tag in the host's reply, so the error
    // comes from this side and not from the host.
    auto ch = protocol::performHandshakeClient(std::move(*ws), "wrong");
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().message(), "serverTag mismatch (wrong password?)");
  }
  // The password line stops at the unquoted ';': the stored password is "s3cret".
  auto v = Viewer::connect(host, "s3cret");
  ASSERT_TRUE(v.ch);
  // The host cannot tell the wrong password from the handshake alone: that
  // peer may still hold the live session, which this viewer takes over with
  // its first message.
  ASSERT_TRUE(v.send({{"type", "list"}}));
  EXPECT_TRUE(v.nextJSON("config"));
  // The search is for the stored part of the password, which is also the start of the full
  // "s3cret;pw", so either form in the log would be caught.
  EXPECT_EQ(host.logText().find("s3cret"), std::string::npos) << "the password never reaches the log";
  EXPECT_NE(host.logText().find("Auth: ENABLED (ECDH + HMAC handshake)"), std::string::npos);
}

TEST(Host, ClientIgnoringTheTagCannotTalk) {
  // Version 1 proves nothing in the handshake: where an old client needs it,
  // a peer that ignores the host's tag gets no further than its first frame.
  auto o = hostOpts("right");
  o.extraIni = "allow_v1 = true\n";
  HostProcess host(o);
  auto ws = net::dialWebSocket(host.addr(), "/ws", 5s);
  ASSERT_TRUE(ws);
  auto kp = crypto::generateX25519();
  ASSERT_TRUE(kp);
  std::vector<uint8_t> msg1 = {0x01};
  msg1.insert(msg1.end(), kp->publicKey.begin(), kp->publicKey.end());
  std::array<uint8_t, 16> nC{};
  ASSERT_TRUE(crypto::randomBytes(nC));
  msg1.insert(msg1.end(), nC.begin(), nC.end());
  ASSERT_TRUE((*ws)->writeMessage(net::kBinaryMessage, msg1));
  (*ws)->setReadDeadline(Clock::now() + 5s);
  auto msg2 = (*ws)->readMessage();
  ASSERT_TRUE(msg2);
  ASSERT_EQ(msg2->data.size(), 65u);
  auto shared = crypto::x25519SharedSecret(kp->privateKey, std::span<const uint8_t, 32>(msg2->data.data() + 1, 32));
  ASSERT_TRUE(shared);
  auto ch = protocol::newSecureChannel(std::move(*ws), *shared, "wrong", nC,
                                     std::span<const uint8_t, 16>(msg2->data.data() + 33, 16), true);
  ASSERT_TRUE(ch);
  std::string hello = R"({"type":"list"})";
  ASSERT_TRUE((*ch)->writeMessage(net::kTextMessage, crypto::bytesOf(hello)));
  EXPECT_TRUE(host.waitLog("readLoop exit: aead open"));
}

TEST(Host, StrangersMaySendOnlyHandshakeSizedMessages) {
  HostProcess host(hostOpts("right"));
  // Before the handshake, on either route, a message larger than a
  // handshake message ends the connection; its bytes are never buffered.
  for (const char* route : {"/ws", "/ws/transfer"}) {
    auto ws = net::dialWebSocket(host.addr(), route, 5s);
    ASSERT_TRUE(ws) << route;
    std::vector<uint8_t> big(64 * 1024, 0x01);
    ASSERT_TRUE((*ws)->writeMessage(net::kBinaryMessage, big)) << route;
    (*ws)->setReadDeadline(Clock::now() + 10s);
    // A read that times out would look the same as a closed connection here; the log lines checked
    // after the loop give the real reason.
    auto reply = (*ws)->readMessage();
    EXPECT_FALSE(reply) << route << " answered a 64 KiB message 1";
  }
  EXPECT_TRUE(host.waitLog("handshake failed: read msg1: websocket: read limit exceeded")) << host.logText();
  EXPECT_TRUE(host.waitLog("transfer handshake failed: read msg1: websocket: read limit exceeded")) << host.logText();
}

TEST(Host, MalformedAndTamperedFramesEndTheConnection) {
  HostProcess host(hostOpts());
  {  // message 1 of the wrong size
    auto ws = net::dialWebSocket(host.addr(), "/ws", 5s);
    ASSERT_TRUE(ws);
    // One byte short of the 49 that message 1 must have.
    ASSERT_TRUE((*ws)->writeMessage(net::kBinaryMessage, std::vector<uint8_t>(48, 1)));
    EXPECT_TRUE(host.waitLog("handshake failed: msg1 size 48 != 49"));
    (*ws)->setReadDeadline(Clock::now() + 5s);
    EXPECT_FALSE((*ws)->readMessage());
  }
  // Every tamper function gets a viewer of its own, because each of these frames ends the session.
  // The log texts all differ, so a line left by an earlier case cannot satisfy a later one.
  struct Case {
    const char* name;
    std::function<void(Viewer&)> tamper;
    const char* log;
  } cases[] = {
      {"text frame", [](Viewer& v) { v.raw->sendRaw(net::kTextMessage, {'{', '}'}); },
       "readLoop exit: expected binary frame, got 1"},
      {"replayed counter",
       [](Viewer& v) {
         // The first frame a viewer sends carries counter 0, after which the host wants 1. Sending
         // the same bytes again therefore fails as "got 0 want 1".
         v.send({{"type", "list"}});
         v.raw->sendRaw(net::kBinaryMessage, v.raw->last);
       },
       "readLoop exit: counter mismatch: got 0 want 1"},
      {"skipped counter",
       [](Viewer& v) {
         v.send({{"type", "list"}});
         auto frame = v.raw->last;
         // The lowest byte of the counter. The other seven are still zero after one message, so
         // the host reads 5.
         frame[7] = 5;
         v.raw->sendRaw(net::kBinaryMessage, frame);
       },
       "readLoop exit: counter mismatch: got 5 want 1"},
      {"flipped ciphertext bit",
       [](Viewer& v) {
         v.send({{"type", "list"}});
         auto frame = v.raw->last;
         // Set to the counter the host wants next; left at 0, the frame would be turned away by
         // the counter check and never reach decryption. Byte 12, changed below, lies behind the
         // eight counter bytes.
         frame[7] = 1;
         frame[12] ^= 0x10;
         v.raw->sendRaw(net::kBinaryMessage, frame);
       },
       "readLoop exit: aead open"},
      {"oversized frame", [](Viewer& v) { v.raw->sendRaw(net::kBinaryMessage, std::vector<uint8_t>(16777473, 0)); },
       "readLoop exit: frame too large: 16777473"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Viewer::connect(host, "");
    ASSERT_TRUE(v.ch);
    // Having the config means the session is up, so what follows is handled by the read loop and
    // not by the handshake.
    ASSERT_TRUE(v.nextJSON("config"));
    c.tamper(v);
    EXPECT_TRUE(host.waitLog(c.log));
    EXPECT_TRUE(v.closedByHost());
  }
}

TEST(Host, SecondViewerReplacesTheFirst) {
  HostProcess host(hostOpts());
  auto first = Viewer::connect(host, "");
  ASSERT_TRUE(first.nextJSON("config"));
  // A failed handshake does not disturb the live session.
  {
    auto ws = net::dialWebSocket(host.addr(), "/ws", 5s);
    ASSERT_TRUE(ws);
    // The size is right at 49 bytes and only the message type is wrong, so it is the type check
    // that refuses it.
    ASSERT_TRUE((*ws)->writeMessage(net::kTextMessage, std::vector<uint8_t>(49, 1)));
    ASSERT_TRUE(host.waitLog("handshake failed: msg1 must be binary"));
  }
  ASSERT_TRUE(first.nextFrame(5s));
  auto second = Viewer::connect(host, "");
  // A newcomer takes the live session over with its first message.
  ASSERT_TRUE(second.send({{"type", "list"}}));
  ASSERT_TRUE(second.nextJSON("config"));
  EXPECT_TRUE(first.closedByHost());
  ASSERT_TRUE(host.waitLog("closing previous session for new connection"));
  auto f = second.nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(headerOf(*f).seq, 1u) << "a new session numbers from 1";
  // The replaced session's teardown must not clear the live one: it still streams.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(second.nextFrame(5s));
}

TEST(Host, HeartbeatEveryFifteenSeconds) {
  HostProcess host(hostOpts());
  auto v = Viewer::connect(host, "");
  auto start = Clock::now();
  auto hb = v.nextJSON("hb", 20s);
  ASSERT_TRUE(hb);
  // The clock starts after the handshake, when the host's timer may already be running, so a
  // second less than the full fifteen is allowed.
  EXPECT_GE(Clock::now() - start, 14s);
  EXPECT_EQ(hb->dump(), R"({"type":"hb"})");
}

TEST(Host, StaticFilesAndRoutes) {
  HostProcess host(hostOpts());
  // Sends the bytes exactly as given and collects the reply until a read fails, either because the
  // host closed the connection or because five seconds passed in silence. Requests that would keep
  // the connection open cost that wait.
  auto raw = [&](const std::string& req) {
    auto s = net::TcpStream::dial(host.addr(), 5s);
    std::span<const uint8_t> parts[1] = {crypto::bytesOf(req)};
    EXPECT_TRUE((*s)->writeAll(parts, Clock::now() + 5s));
    std::string resp;
    uint8_t buf[4096];
    for (;;) {
      auto r = (*s)->readSome(buf, sizeof buf, Clock::now() + 5s);
      if (!r) break;
      resp.append(reinterpret_cast<char*>(buf), *r);
    }
    return resp;
  };
  auto get = [&](const std::string& path) {
    return raw("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  // A request with a body, even an empty chunked one, gets one answer and
  // the end of the connection: its body is never read as another request.
  for (const char* req : {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /"}) {
    auto resp = raw(req);
    size_t answers = 0;
    // Counts status lines. The second request's five-byte body is "GET /", so a host that took the
    // body for a new request would answer twice.
    for (size_t at = resp.find("HTTP/1.1 "); at != std::string::npos; at = resp.find("HTTP/1.1 ", at + 1)) ++answers;
    EXPECT_EQ(answers, 1u) << resp;
    EXPECT_FALSE(resp.starts_with("HTTP/1.1 200")) << resp;
  }
  auto index = get("/");
  EXPECT_TRUE(index.starts_with("HTTP/1.1 200")) << index;
  EXPECT_NE(index.find("text/html"), std::string::npos);
  EXPECT_TRUE(get("/index.html").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(get("/ws/").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(get("/ws/transfer/x").starts_with("HTTP/1.1 404"));
  // The path is sent as written, with no client tidying up the dots first, so the host itself has
  // to refuse it.
  EXPECT_TRUE(get("/../../etc/passwd").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(get("/ws").starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(host.waitLog("upgrade error: websocket: the client is not using the websocket protocol"));
  // Any Origin is accepted on the upgrade.
  auto s = net::TcpStream::dial(host.addr(), 5s);
  std::string up = "GET /ws HTTP/1.1\r\nHost: x\r\nOrigin: http://elsewhere.example\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::span<const uint8_t> parts[1] = {crypto::bytesOf(up)};
  ASSERT_TRUE((*s)->writeAll(parts, Clock::now() + 5s));
  uint8_t buf[512];
  // One read, not the read-to-the-end used above: after a successful upgrade the host keeps the
  // connection open and waits for the handshake.
  auto r = (*s)->readSome(buf, sizeof buf, Clock::now() + 5s);
  ASSERT_TRUE(r);
  std::string resp(reinterpret_cast<char*>(buf), *r);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 101")) << resp;
  // The accept value that the websocket protocol derives from the key sent above; a client refuses
  // the upgrade if it does not match.
  EXPECT_NE(resp.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
}

TEST(Host, DamagedSettingsRefuseViewersInsteadOfOpeningTheHost) {
  HostProcess::Options o = hostOpts();
  o.writeIni = false;
  HostProcess host(o);
  // Written after the host has started, with both the section bracket and the quote left open. The
  // settings are read again for each connection, so the next viewer already meets the damage.
  std::ofstream(host.configDir() + "/vormel.ini", std::ios::trunc) << "[auth\npassword = \"unterminated\n";
  auto ws = net::dialWebSocket(host.addr(), "/ws", 5s);
  ASSERT_TRUE(ws);
  auto ch = protocol::performHandshakeClient(std::move(*ws), "");
  EXPECT_FALSE(ch) << "an anonymous viewer must not get in";
  EXPECT_TRUE(host.waitLog("refusing viewers until it is fixed"));
  // Mended settings take effect at the next connection.
  std::ofstream(host.configDir() + "/vormel.ini", std::ios::trunc) << "[auth]\npassword = ok\n";
  auto v = Viewer::connect(host, "ok");
  EXPECT_TRUE(v.ch);
}

TEST(Host, CommandLineClientPrintsListsAndFrames) {
  HostProcess host(hostOpts("pw"));
  // A live viewer stays live while the client describes the host: info
  // runs in a tools session beside it.
  auto viewer = Viewer::connect(host, "pw");
  ASSERT_TRUE(viewer.send({{"type", "list"}}));
  ASSERT_TRUE(viewer.nextJSON("config"));
  int status = 0;
  std::string out = testing::runClient(host, "pw", "info", &status, true);
  EXPECT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> types;
  std::map<std::string, nlohmann::json> byType;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    types.push_back(j.value("type", ""));
    byType[types.back()] = j;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"host-info", "monitors", "windows"})) << out;
  EXPECT_EQ(byType["host-info"].value("viewer", false), true) << out;
  EXPECT_FALSE(byType["monitors"]["list"].empty()) << out;
  EXPECT_FALSE(byType["windows"]["list"].empty()) << out;
  EXPECT_TRUE(host.waitLog("tools session ended"));
  EXPECT_EQ(host.logText().find("closing previous session for new connection"), std::string::npos);
  // The viewer was not replaced: it goes on receiving pictures and answers.
  ASSERT_TRUE(viewer.nextFrame(5s)) << viewer.lastError;
  EXPECT_TRUE(viewer.sync(1)) << viewer.lastError;

  out = testing::runClient(host, "pw", "frames 3", &status, true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"({"bytes":)"), std::string::npos) << out;

  out = testing::runClient(host, "nope", "info", &status, true);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("wrong password: the host did not accept it"), std::string::npos) << out;
}

// Runs a shell command line and returns its standard output and error, with
// the exit status in *status.
std::string run(const std::string& cmd, int* status) {
  return testing::runCommand(cmd + " </dev/null 2>&1", status);
}

TEST(Host, CommandLineClientHelpVersionAndPasswordVariable) {
  // The --bogus case has an inner shell that points standard error at the pipe before it discards
  // standard output, so the usage text found there can only have come from standard error.
  struct Case {
    std::string cmd;
    int status;
    std::string says;
  } cases[] = {
      // Asked-for help goes to standard output with status 0.
      {VORMEL_CLIENT_BIN " --help 2>/dev/null", 0, "usage: vormel-client"},
      {VORMEL_CLIENT_BIN " -help 2>/dev/null", 0, "shell open"},
      {VORMEL_CLIENT_BIN " --version 2>/dev/null", 0, "vormel-client "},
      // A usage error still goes to standard error with status 2.
      {"sh -c '" VORMEL_CLIENT_BIN " --bogus 2>&1 >/dev/null'", 2, "usage: vormel-client"},
      // An unset variable is an error, not an empty password.
      {"env -u VORMEL_NO_SUCH_VAR " VORMEL_CLIENT_BIN " --password-env VORMEL_NO_SUCH_VAR info", 2,
       "--password-env VORMEL_NO_SUCH_VAR: the variable is not set"},
  };
  for (const auto& c : cases) {
    int status = -1;
    std::string out = run(c.cmd, &status);
    EXPECT_EQ(status, c.status) << c.cmd << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.cmd << "\n" << out;
  }
  // An empty password is given by an empty variable.
  HostProcess host(hostOpts(""));
  int status = -1;
  std::string out = run("VORMEL_PW= " VORMEL_CLIENT_BIN " --host " + host.addr() + " --password-env VORMEL_PW info", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST(Host, SecondHostOnABusyPortExitsWithStatusOne) {
  HostProcess first(hostOpts());
  HostProcess::Options o = hostOpts();
  o.extraArgs = {"--addr", first.addr()};
  HostProcess second(o);
  // The host gives up by itself, and stop() hands back its exit status. The log is read after
  // that, so it is complete and the missing "listening on" can be relied on.
  EXPECT_EQ(second.stop(), 1) << second.logText();
  const std::string log = second.logText();
  EXPECT_NE(log.find("cannot listen on " + first.addr() + ": listen tcp " + first.addr()), std::string::npos) << log;
  EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
  EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
  // The first host is untouched.
  auto v = Viewer::connect(first, "");
  EXPECT_TRUE(v.nextJSON("config"));
}

// With writeIni off the host finds no settings file and has to create one, with a password of its
// own.
TEST(Host, FirstStartWritesPrivateSettingsAndStopsCleanly) {
  HostProcess::Options o = hostOpts();
  o.writeIni = false;
  HostProcess host(o);
  auto ini = host.configDir() + "/vormel.ini";
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  // The mask keeps only the permission bits. The file holds the password, so nobody but its owner
  // may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A first start is not an open host: it made a password of its own.
  EXPECT_TRUE(host.waitLog("first start: generated a random password, stored in " + ini));
  EXPECT_TRUE(host.waitLog("Auth: ENABLED"));
  EXPECT_EQ(host.logText().find("Auth: DISABLED"), std::string::npos);
  EXPECT_EQ(host.stop(), 0);
  struct stat lst {};
  EXPECT_EQ(::stat((host.stateDir() + "/vormel.log").c_str(), &lst), 0);
}

}  // namespace
}  // namespace vormel
