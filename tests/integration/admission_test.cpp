// Who gets in: the header deadline and the caps on unauthenticated
// connections, and which newcomer may take a live session over. The host runs
// in this process so that its timings and limits can be shortened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "host/auth_throttle.h"
#include "net/websocket.h"
#include "protocol/handshake.h"
#include "protocol/secure_channel.h"
#include "client/lib/session_client.h"
#include "support/inprocess_host.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::connectFrom;
using testing::InProcessHost;
using testing::waitClosedByPeer;

// Closes the descriptors it holds.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

bool sendAll(int fd, std::string_view s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// Reads until the end of a response head; empty when the connection ends first.
std::string readHead(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return {};
    got += c;
  }
  return got;
}

// A WebSocket to "/ws" over a connection from `source` (with that receive
// buffer when not 0).
Result<std::unique_ptr<net::WebSocketConn>> webSocketFrom(const char* source, uint16_t port, int receiveBuffer = 0) {
  int fd = connectFrom(source, port, receiveBuffer);
  if (fd < 0) return fail("connect failed");
  auto stream = std::make_unique<net::TcpStream>(fd);
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::span<const uint8_t> parts[1] = {crypto::bytesOf(req)};
  auto deadline = Clock::now() + 10s;
  if (auto st = stream->writeAll(parts, deadline); !st) return fail(st.error());
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    uint8_t buf[512];
    auto n = stream->readSome(buf, sizeof buf, deadline);
    if (!n) return fail(n.error());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  if (!got.starts_with("HTTP/1.1 101")) return fail("upgrade refused: " + got);
  std::string rest = got.substr(got.find("\r\n\r\n") + 4);
  net::WebSocketOptions o;
  o.client = true;
  return std::make_unique<net::WebSocketConn>(std::move(stream), o, std::move(rest));
}

// The next text message of `type` on ch, skipping everything else.
std::optional<nlohmann::json> nextJSON(protocol::SecureChannel& ch, const std::string& type,
                                       std::chrono::milliseconds limit = 20s) {
  ch.setReadDeadline(Clock::now() + limit);
  for (;;) {
    auto m = ch.readMessage();
    if (!m) return std::nullopt;
    if (m->type != net::kTextMessage) continue;
    auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return j;
  }
}

bool sendJSON(protocol::SecureChannel& ch, const nlohmann::json& j) {
  std::string s = j.dump();
  return ch.writeMessage(net::kTextMessage, crypto::bytesOf(s)).has_value();
}

// A viewer from `source` that has completed the handshake (and sent nothing);
// fd, when given, receives its socket.
std::unique_ptr<protocol::SecureChannel> handshakeFrom(const char* source, const InProcessHost& host,
                                                       const std::string& password, int* fd = nullptr,
                                                       uint8_t version = protocol::kProtocolVersion2,
                                                       int receiveBuffer = 0) {
  auto ws = webSocketFrom(source, host.port(), receiveBuffer);
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
  if (!ws) return nullptr;
  if (fd != nullptr) *fd = (*ws)->stream().tcpFd();
  (*ws)->setReadDeadline(Clock::now() + 20s);
  auto ch = protocol::performHandshakeClient(std::move(*ws), password, version);
  EXPECT_TRUE(ch) << (ch ? "" : ch.error().message());
  if (!ch) return nullptr;
  return std::move(*ch);
}

InProcessHost::Options limits(std::chrono::milliseconds header, size_t perSource, size_t total) {
  InProcessHost::Options o;
  o.password = "pw";
  o.limits.headerDeadline = header;
  o.limits.perSource = perSource;
  o.limits.total = total;
  return o;
}

TEST(Admission, RequestHeadsMustArriveWithinTheDeadline) {
  InProcessHost host(limits(300ms, 16, 64));
  ASSERT_NE(host.port(), 0) << host.logText();
  Sockets s;
  int silent = connectFrom("127.0.0.1", host.port());
  int partial = connectFrom("127.0.0.1", host.port());
  int keptAlive = connectFrom("127.0.0.1", host.port());
  s.fds = {silent, partial, keptAlive};
  ASSERT_TRUE(silent >= 0 && partial >= 0 && keptAlive >= 0);
  ASSERT_TRUE(sendAll(partial, "GET / HTTP/1.1\r\nHost: x\r\n"));
  // A kept-alive connection gets its answer, then has the same deadline for
  // its next request head.
  ASSERT_TRUE(sendAll(keptAlive, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(readHead(keptAlive).starts_with("HTTP/1.1 ")) << "the request was served";
  for (int fd : s.fds) EXPECT_TRUE(waitClosedByPeer(fd)) << "fd " << fd << " still open";
}

TEST(Admission, PerSourceCapLeavesOtherSourcesAndAuthenticatedViewersAlone) {
  constexpr size_t kPerSource = 4;
  InProcessHost host(limits(60s, kPerSource, 64));
  ASSERT_NE(host.port(), 0) << host.logText();
  // An authenticated viewer from the capped source does not count.
  auto owner = handshakeFrom("127.0.0.1", host, "pw");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(sendJSON(*owner, {{"type", "list"}}));
  ASSERT_TRUE(nextJSON(*owner, "windows"));

  Sockets idle;
  for (size_t i = 0; i < kPerSource; ++i) {
    int fd = connectFrom("127.0.0.1", host.port());
    ASSERT_GE(fd, 0);
    idle.fds.push_back(fd);
    // Admitted: it is served (and stays unauthenticated, kept alive).
    ASSERT_TRUE(sendAll(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(readHead(fd).starts_with("HTTP/1.1 ")) << i;
  }
  int refused = connectFrom("127.0.0.1", host.port());
  ASSERT_GE(refused, 0);
  idle.fds.push_back(refused);
  EXPECT_TRUE(waitClosedByPeer(refused));
  EXPECT_TRUE(host.waitLog("refused connection from 127.0.0.1: too many unauthenticated connections (per source)"))
      << host.logText();

  // Another source still gets in, all the way to a working session.
  auto other = handshakeFrom("127.0.0.2", host, "pw");
  ASSERT_TRUE(other);
  ASSERT_TRUE(sendJSON(*other, {{"type", "list"}}));
  EXPECT_TRUE(nextJSON(*other, "windows"));
  EXPECT_EQ(host.count("refused connection from 127.0.0.2"), 0);
}

TEST(Admission, TotalCapRefusesTheSourceHoldingTheMostWithALogLine) {
  InProcessHost host(limits(60s, 16, 3));
  ASSERT_NE(host.port(), 0) << host.logText();
  Sockets s;
  for (const char* src : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    int fd = connectFrom(src, host.port());
    ASSERT_GE(fd, 0);
    s.fds.push_back(fd);
    ASSERT_TRUE(sendAll(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(readHead(fd).starts_with("HTTP/1.1 ")) << src;
  }
  // Every source holds one, as many as any: a second from one of them is
  // refused.
  int refused = connectFrom("127.0.0.3", host.port());
  ASSERT_GE(refused, 0);
  s.fds.push_back(refused);
  EXPECT_TRUE(waitClosedByPeer(refused));
  EXPECT_TRUE(host.waitLog("refused connection from 127.0.0.3: too many unauthenticated connections (total)"))
      << host.logText();
}

// A connection from `source` that the host has admitted and served a HEAD
// request on (it stays unauthenticated, kept alive); -1 when it was not.
int servedFrom(const char* source, uint16_t port) {
  int fd = connectFrom(source, port);
  if (fd < 0) return -1;
  if (!sendAll(fd, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n") || !readHead(fd).starts_with("HTTP/1.1 ")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Admission, StrangersHoldingEverySlotLeaveRoomForTheOwner) {
  InProcessHost host(limits(60s, 16, 64));
  ASSERT_NE(host.port(), 0) << host.logText();
  // Four addresses, sixteen idle connections each: every slot is taken.
  Sockets idle;
  for (const char* src : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 16; ++i) {
      int fd = servedFrom(src, host.port());
      ASSERT_GE(fd, 0) << src << " #" << i << "\n" << host.logText();
      idle.fds.push_back(fd);
    }
  }
  // The owner from a fifth address gets in, all the way to a working session,
  // in place of the oldest of them (they all hold as many: the oldest of all).
  auto owner = handshakeFrom("127.0.0.1", host, "pw");
  ASSERT_TRUE(owner) << host.logText();
  ASSERT_TRUE(sendJSON(*owner, {{"type", "list"}}));
  EXPECT_TRUE(nextJSON(*owner, "windows"));
  EXPECT_TRUE(waitClosedByPeer(idle.fds.front()));
  EXPECT_TRUE(host.waitLog("closed the oldest unauthenticated connection from 127.0.0.2 to admit one from 127.0.0.1: "
                           "too many unauthenticated connections (total)"))
      << host.logText();
  EXPECT_EQ(host.count("refused connection"), 0) << host.logText();
}

// With every slot taken, each newcomer either takes the place of the oldest
// connection of the source holding the most (when its own source holds
// fewer) or is refused.
TEST(Admission, WhenFullANewcomerTakesTheOldestPlaceOfTheSourceHoldingTheMost) {
  InProcessHost host(limits(60s, 4, 6));
  ASSERT_NE(host.port(), 0) << host.logText();
  Sockets s;
  std::map<std::string, int> held;  // by name: a0 is 127.0.0.2's first, b0 127.0.0.3's ...
  auto hold = [&](const std::string& name, const char* source) {
    int fd = servedFrom(source, host.port());
    if (fd >= 0) s.fds.push_back(fd);
    held[name] = fd;
    return fd >= 0;
  };
  // 127.0.0.2 holds four (its cap), 127.0.0.3 two: six of six.
  for (const char* name : {"a0", "a1", "a2", "a3"}) ASSERT_TRUE(hold(name, "127.0.0.2")) << name;
  for (const char* name : {"b0", "b1"}) ASSERT_TRUE(hold(name, "127.0.0.3")) << name;

  const std::string refusedTotal = ": too many unauthenticated connections (total)";
  struct Step {
    const char* source;
    const char* name;    // the newcomer's, when it gets in
    const char* closed;  // the connection closed for it
    std::string log;
  } steps[] = {
      {"127.0.0.2", nullptr, nullptr,
       "refused connection from 127.0.0.2: too many unauthenticated connections (per source)"},
      {"127.0.0.3", "b2", "a0", "closed the oldest unauthenticated connection from 127.0.0.2 to admit one from 127.0.0.3"},
      // 127.0.0.2 and 127.0.0.3 hold three each now.
      {"127.0.0.3", nullptr, nullptr, "refused connection from 127.0.0.3" + refusedTotal},
      // A tie between two sources: the older connection of either goes.
      {"127.0.0.4", "c0", "a1", "closed the oldest unauthenticated connection from 127.0.0.2 to admit one from 127.0.0.4"},
      {"127.0.0.4", "c1", "b0", "closed the oldest unauthenticated connection from 127.0.0.3 to admit one from 127.0.0.4"},
      // Two each: the newcomer's source holds as many as any.
      {"127.0.0.4", nullptr, nullptr, "refused connection from 127.0.0.4" + refusedTotal},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.log);
    if (step.name != nullptr) {
      ASSERT_TRUE(hold(step.name, step.source));
      EXPECT_TRUE(waitClosedByPeer(held.at(step.closed)));
      held.erase(step.closed);
    } else {
      int fd = connectFrom(step.source, host.port());
      ASSERT_GE(fd, 0);
      s.fds.push_back(fd);
      EXPECT_TRUE(waitClosedByPeer(fd));
    }
    EXPECT_TRUE(host.waitLog(step.log)) << host.logText();
  }
  EXPECT_EQ(host.count("closed the oldest unauthenticated connection"), 3) << host.logText();
  // Every other connection is still there and served.
  for (const auto& [name, fd] : held) {
    EXPECT_TRUE(sendAll(fd, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")) << name;
    EXPECT_TRUE(readHead(fd).starts_with("HTTP/1.1 ")) << name;
  }
}

// A peer that completes the handshake without knowing the password: it
// ignores the host's tag, so the host cannot tell it apart until it sends.
std::unique_ptr<net::WebSocketConn> wrongPasswordPeer(const InProcessHost& host) {
  auto ws = webSocketFrom("127.0.0.1", host.port());
  EXPECT_TRUE(ws);
  if (!ws) return nullptr;
  auto kp = crypto::generateX25519();
  std::vector<uint8_t> msg1 = {0x01};
  msg1.insert(msg1.end(), kp->publicKey.begin(), kp->publicKey.end());
  msg1.resize(49, 0x5a);  // the client nonce
  EXPECT_TRUE((*ws)->writeMessage(net::kBinaryMessage, msg1));
  (*ws)->setReadDeadline(Clock::now() + 20s);
  auto msg2 = (*ws)->readMessage();
  EXPECT_TRUE(msg2 && msg2->data.size() == 65);
  (*ws)->setReadDeadline({});
  return std::move(*ws);
}

// Reads (and drops) messages until the host closes the connection; false
// when it is still open at the limit.
template <class Conn>
bool closedByHost(Conn& c, std::chrono::milliseconds limit = 30s) {
  c.setReadDeadline(Clock::now() + limit);
  for (;;) {
    auto m = c.readMessage();
    if (!m) return m.error().message().find("timeout") == std::string::npos;
  }
}

// Sends unsolicited WebSocket pongs on fd every 50 ms until destroyed, the
// traffic of a peer that answers pings but says nothing.
class PongSender {
 public:
  explicit PongSender(int fd)
      : thread_([fd](std::stop_token stop) {
          // FIN + pong, masked, empty payload, all-zero mask key.
          const uint8_t pong[6] = {0x8a, 0x80, 0, 0, 0, 0};
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          while (!stop.stop_requested()) {
            if (::send(fd, pong, sizeof pong, MSG_NOSIGNAL) != ssize_t(sizeof pong)) return;
            cv.wait_for(lock, stop, 50ms, [] { return false; });
          }
        }) {}

 private:
  std::jthread thread_;
};

// A host that also answers version 1, whose peers prove the password only
// with their first frame.
InProcessHost::Options timings(std::chrono::milliseconds readIdle, std::chrono::milliseconds proveWithin) {
  InProcessHost::Options o;
  o.password = "pw";
  o.allowV1 = true;
  o.timings.readIdle = readIdle;
  o.timings.proveWithin = proveWithin;
  return o;
}

TEST(Takeover, WrongPasswordPeerLeavesTheLiveSessionAlone) {
  InProcessHost host(timings(120s, 10s));
  ASSERT_NE(host.port(), 0) << host.logText();
  auto owner = handshakeFrom("127.0.0.1", host, "pw");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(sendJSON(*owner, {{"type", "list"}}));
  ASSERT_TRUE(nextJSON(*owner, "windows"));

  auto intruder = wrongPasswordPeer(host);
  ASSERT_TRUE(intruder);
  // Its first frame cannot decrypt: it is closed, and never was live.
  std::vector<uint8_t> frame(40, 0);
  ASSERT_TRUE(intruder->writeMessage(net::kBinaryMessage, frame));
  EXPECT_TRUE(host.waitLog("new connection not admitted while a session is live: aead open")) << host.logText();
  EXPECT_TRUE(closedByHost(*intruder));

  // The owner is still the live session and still served.
  ASSERT_TRUE(sendJSON(*owner, {{"type", "input-sync"}, {"id", 7}}));
  auto ack = nextJSON(*owner, "input-ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["id"], 7);
  owner->setReadDeadline(Clock::now() + 20s);
  bool frameSeen = false;
  while (!frameSeen) {
    auto m = owner->readMessage();
    ASSERT_TRUE(m) << m.error().message();
    frameSeen = m->type == net::kBinaryMessage;
  }
  EXPECT_EQ(host.count("closing previous session"), 0);
}

TEST(Takeover, ANewcomerTakesOverOnlyWithItsFirstMessage) {
  // Version 1 proves nothing at the handshake, so its newcomers prove the
  // password with their first frame; version 2 viewers take over at once.
  constexpr uint8_t kV1 = protocol::kProtocolVersion;
  InProcessHost host(timings(120s, 500ms));
  ASSERT_NE(host.port(), 0) << host.logText();
  auto owner = handshakeFrom("127.0.0.1", host, "pw");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(sendJSON(*owner, {{"type", "list"}}));
  ASSERT_TRUE(nextJSON(*owner, "windows"));

  {  // Knows the password but only listens (answering pings): it is sent
     // nothing and closed at the deadline; pongs do not extend it.
    int fd = -1;
    auto listener = handshakeFrom("127.0.0.1", host, "pw", &fd, kV1);
    ASSERT_TRUE(listener);
    PongSender pongs(fd);
    listener->setReadDeadline(Clock::now() + 30s);
    auto m = listener->readMessage();
    ASSERT_FALSE(m) << "a listener got a message while another session is live";
    EXPECT_EQ(m.error().message().find("timeout"), std::string::npos) << m.error().message();
    EXPECT_TRUE(host.waitLog("new connection not admitted while a session is live: read: i/o timeout"))
        << host.logText();
  }
  ASSERT_TRUE(sendJSON(*owner, {{"type", "input-sync"}, {"id", 1}}));
  ASSERT_TRUE(nextJSON(*owner, "input-ack"));

  // With one message it takes over: the owner is cut off, the newcomer served.
  auto newcomer = handshakeFrom("127.0.0.2", host, "pw", nullptr, kV1);
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(sendJSON(*newcomer, {{"type", "input-sync"}, {"id", 2}}));
  ASSERT_TRUE(nextJSON(*newcomer, "config"));
  auto ack = nextJSON(*newcomer, "input-ack");
  ASSERT_TRUE(ack) << "the first message is handled too";
  EXPECT_EQ((*ack)["id"], 2);
  // The owner is told why before its connection closes, so that it does not
  // come back and take the session over in turn.
  auto why = nextJSON(*owner, "session-replaced");
  ASSERT_TRUE(why);
  EXPECT_EQ(why->value("msg", ""), "another viewer took over");
  EXPECT_TRUE(closedByHost(*owner));
  EXPECT_TRUE(host.waitLog("closing previous session for new connection"));
}

TEST(Takeover, AVersionOneGuessCountsAtItsFirstFrameAlsoWithNoSessionLive) {
  auto o = timings(120s, 10s);
  o.throttle.base = 10ms;
  InProcessHost host(o);
  ASSERT_NE(host.port(), 0) << host.logText();
  const std::vector<uint8_t> frame(40, 0);  // counter 0, does not open
  for (int i = 1; i <= 2; ++i) {
    auto intruder = wrongPasswordPeer(host);
    ASSERT_TRUE(intruder);
    ASSERT_TRUE(intruder->writeMessage(net::kBinaryMessage, frame));
    EXPECT_TRUE(host.waitLog("auth: failed authentication from 127.0.0.1 (" + std::to_string(i) + " in a row)"))
        << host.logText();
    EXPECT_TRUE(closedByHost(*intruder));
  }
  // The password at the first frame clears the count: the next wrong guess,
  // now beside a live session, is the first in a row again.
  auto viewer = handshakeFrom("127.0.0.1", host, "pw", nullptr, protocol::kProtocolVersion);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(sendJSON(*viewer, {{"type", "list"}}));
  ASSERT_TRUE(nextJSON(*viewer, "windows"));
  auto intruder = wrongPasswordPeer(host);
  ASSERT_TRUE(intruder);
  ASSERT_TRUE(intruder->writeMessage(net::kBinaryMessage, frame));
  EXPECT_TRUE(host.waitLog("auth: failed authentication from 127.0.0.1 (1 in a row)", 20s, 2)) << host.logText();
  EXPECT_EQ(host.count("(3 in a row)"), 0);
}

TEST(Takeover, ToolsSessionsWorkBesideTheLiveViewer) {
  InProcessHost host(timings(120s, 10s));
  ASSERT_NE(host.port(), 0) << host.logText();
  auto owner = handshakeFrom("127.0.0.1", host, "pw");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(sendJSON(*owner, {{"type", "list"}}));
  ASSERT_TRUE(nextJSON(*owner, "windows"));

  for (int round = 0; round < 2; ++round) {
    client::DialOptions d;
    d.hostPort = host.addr();
    d.password = "pw";
    d.tools = true;
    auto tools = client::dialSession(d);
    ASSERT_TRUE(tools) << tools.error().message();
    // Picture messages are not a tools session's: dropped. Input (an agent
    // points and types) and shell requests are served.
    ASSERT_TRUE(sendJSON(**tools, {{"type", "list"}}));
    ASSERT_TRUE(sendJSON(**tools, {{"type", "input-sync"}, {"id", 5}}));
    ASSERT_TRUE(sendJSON(**tools, {{"type", "shell-list"}, {"req", "r1"}}));
    (*tools)->setReadDeadline(Clock::now() + 20s);
    std::optional<nlohmann::json> reply, inputAck;
    while (!reply || !inputAck) {
      auto m = (*tools)->readMessage();
      ASSERT_TRUE(m) << m.error().message();
      auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
      const std::string type = j.is_object() ? j.value("type", "") : "";
      ASSERT_NE(m->type, net::kBinaryMessage) << "a tools session got video";
      EXPECT_TRUE(type != "monitors" && type != "config") << type;
      if (type == "shell-list-result") reply = j;
      if (type == "input-ack") inputAck = j;
    }
    (*tools)->close();
    EXPECT_TRUE(host.waitLog("tools session ended", 20s, round + 1));
  }
  // The viewer was never replaced and is still served.
  ASSERT_TRUE(sendJSON(*owner, {{"type", "input-sync"}, {"id", 9}}));
  auto ack = nextJSON(*owner, "input-ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["id"], 9);
  EXPECT_EQ(host.count("closing previous session"), 0);
}

TEST(Takeover, PongsKeepOnlyAProvenSessionAlive) {
  InProcessHost host(timings(800ms, 10s));
  ASSERT_NE(host.port(), 0) << host.logText();
  {  // A wrong password, live at once because nothing else is, never sending.
    auto peer = wrongPasswordPeer(host);
    ASSERT_TRUE(peer);
    PongSender pongs(peer->stream().tcpFd());
    EXPECT_TRUE(closedByHost(*peer));
    EXPECT_TRUE(host.waitLog("readLoop exit: read: i/o timeout")) << host.logText();
  }
  {  // The right password, silent after its first message, reading (so its
     // WebSocket answers the host's pings): it outlives the deadline many
     // times over and is still served.
    auto viewer = handshakeFrom("127.0.0.1", host, "pw");
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(sendJSON(*viewer, {{"type", "list"}}));
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      viewer->setReadDeadline(until);
      auto m = viewer->readMessage();
      if (!m) {
        ASSERT_NE(m.error().message().find("timeout"), std::string::npos) << m.error().message();
      }
    }
    ASSERT_TRUE(sendJSON(*viewer, {{"type", "input-sync"}, {"id", 3}}));
    EXPECT_TRUE(nextJSON(*viewer, "input-ack"));
    EXPECT_EQ(host.count("readLoop exit"), 1) << host.logText();
    // Once it stops reading (no pongs) the deadline ends it.
    EXPECT_TRUE(host.waitLog("readLoop exit: read: i/o timeout", 20s, 2)) << host.logText();
  }
}

// Strangers that complete a version 1 handshake while a session is live and
// then flood pings, reading nothing: the host answers none of them (a peer
// that has not proved the password gets no pongs to pile up), and each is
// closed at the deadline to prove the password, however busy it keeps its
// connection.
TEST(Takeover, APingFloodDoesNotHoldANewcomerPastItsDeadline) {
  InProcessHost host(timings(120s, 500ms));
  ASSERT_NE(host.port(), 0) << host.logText();
  auto owner = handshakeFrom("127.0.0.1", host, "pw");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(sendJSON(*owner, {{"type", "list"}}));
  ASSERT_TRUE(nextJSON(*owner, "windows"));

  constexpr int kFlooders = 4;
  std::vector<std::unique_ptr<protocol::SecureChannel>> peers;
  std::vector<int> fds;
  for (int i = 0; i < kFlooders; ++i) {
    const std::string source = "127.0.0." + std::to_string(10 + i);
    int fd = -1;
    // A small receive window: the pongs, were there any, would soon fill it.
    auto peer = handshakeFrom(source.c_str(), host, "pw", &fd, protocol::kProtocolVersion, 4096);
    ASSERT_TRUE(peer) << source;
    peers.push_back(std::move(peer));
    fds.push_back(fd);
  }
  std::vector<std::unique_ptr<testing::PingFlood>> floods;
  for (int fd : fds) floods.push_back(std::make_unique<testing::PingFlood>(fd));
  EXPECT_TRUE(host.waitLog("new connection not admitted while a session is live: read: i/o timeout", 20s, kFlooders))
      << host.logText();
  for (int fd : fds) EXPECT_TRUE(testing::waitHungUp(fd)) << "fd " << fd << " still open";
  floods.clear();

  // The owner is still the live session and still served.
  ASSERT_TRUE(sendJSON(*owner, {{"type", "input-sync"}, {"id", 4}}));
  auto ack = nextJSON(*owner, "input-ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["id"], 4);
  EXPECT_EQ(host.count("closing previous session"), 0);
}

// Wrong passwords from one address are answered ever later, while the
// owner at another address gets in at once. The delay is an hour here, so
// "not answered yet" cannot turn into "answered" during the test.
TEST(Admission, FailedAuthenticationsSlowTheirSourceOnly) {
  host::AuthThrottle::Limits slow;
  slow.base = std::chrono::hours(1);
  slow.maxDelay = std::chrono::hours(1);
  slow.maxWait = std::chrono::hours(3);
  auto options = limits(60s, 16, 64);
  options.throttle = slow;
  InProcessHost host(options);
  ASSERT_NE(host.port(), 0) << host.logText();

  // First wrong guess from 127.0.0.3: answered, then counted.
  {
    auto ws = webSocketFrom("127.0.0.3", host.port());
    ASSERT_TRUE(ws);
    (*ws)->setReadDeadline(Clock::now() + 20s);
    auto ch = protocol::performHandshakeClient(std::move(*ws), "guess");
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().message(), "serverTag mismatch (wrong password?)");
  }
  ASSERT_TRUE(host.waitLog("handshake failed: no key confirmation from the client (wrong password?)"));
  ASSERT_TRUE(host.waitLog("auth: failed authentication from 127.0.0.3 (1 in a row); its next attempt waits 3600000 ms"));

  // The next guess from there sends message 1 and gets no answer.
  auto held = webSocketFrom("127.0.0.3", host.port());
  ASSERT_TRUE(held);
  std::thread guesser;
  std::atomic<bool> answered{false};
  Result<std::unique_ptr<protocol::SecureChannel>> guess = fail("not run");
  (*held)->setReadDeadline(Clock::now() + 60s);
  net::WebSocketConn* heldRaw = held->get();
  guesser = std::thread([&] {
    guess = protocol::performHandshakeClient(std::move(*held), "guess2");
    answered = true;
  });

  // Meanwhile the owner, from another address, connects with the password.
  auto owner = handshakeFrom("127.0.0.1", host, "pw");
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(sendJSON(*owner, {{"type", "list"}}));
  EXPECT_TRUE(nextJSON(*owner, "monitors"));
  EXPECT_FALSE(answered.load()) << "the throttled guess was answered before its turn";

  // Closing the held connection ends its wait on the host.
  heldRaw->close();
  guesser.join();
  EXPECT_FALSE(guess);
}

// Strangers guessing from many networks spend the host-wide budget (one
// token an hour here, so a held guess cannot come due during the test),
// while the owner, whose address proved the password before and is kept in
// the known-sources file beside the settings, gets in at once.
TEST(Admission, OwnerFromAKnownSourceGetsInWhileStrangersSpendTheBudget) {
  host::AuthThrottle::Limits tight;
  tight.budgetBurst = 1;
  tight.budgetInterval = std::chrono::hours(1);
  tight.maxWait = std::chrono::hours(3);
  auto options = limits(60s, 16, 64);
  options.throttle = tight;
  InProcessHost host(options);
  ASSERT_NE(host.port(), 0) << host.logText();

  // The owner's first login takes the one token and, proving the password,
  // gives it back; its address and network are now known.
  {
    auto owner = handshakeFrom("127.0.0.1", host, "pw");
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(sendJSON(*owner, {{"type", "list"}}));
    ASSERT_TRUE(nextJSON(*owner, "monitors"));
  }
  const std::string file = host::knownSourcesPath(host.context().settings.path());
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find("\n127.0.0.1 "), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\n127.0.0.0/24 "), std::string::npos) << text.str();

  // A stranger's wrong guess spends the token.
  {
    auto ws = webSocketFrom("127.1.0.5", host.port());
    ASSERT_TRUE(ws);
    (*ws)->setReadDeadline(Clock::now() + 20s);
    auto ch = protocol::performHandshakeClient(std::move(*ws), "guess");
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().message(), "serverTag mismatch (wrong password?)");
  }
  ASSERT_TRUE(host.waitLog("auth: failed authentication from 127.1.0.5 (1 in a row)"));

  // The next stranger, from another network, waits for a token.
  auto held = webSocketFrom("127.2.0.7", host.port());
  ASSERT_TRUE(held);
  std::atomic<bool> answered{false};
  Result<std::unique_ptr<protocol::SecureChannel>> guess = fail("not run");
  (*held)->setReadDeadline(Clock::now() + 60s);
  net::WebSocketConn* heldRaw = held->get();
  std::thread guesser([&] {
    guess = protocol::performHandshakeClient(std::move(*held), "guess2");
    answered = true;
  });

  // The owner, from its known address, is not held by the budget.
  auto owner = handshakeFrom("127.0.0.1", host, "pw");
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(sendJSON(*owner, {{"type", "list"}}));
  EXPECT_TRUE(nextJSON(*owner, "monitors"));
  EXPECT_FALSE(answered.load()) << "the stranger's guess was answered beyond the budget";

  heldRaw->close();
  guesser.join();
  EXPECT_FALSE(guess);
}

}  // namespace
}  // namespace vormel
