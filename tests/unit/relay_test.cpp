// The relay in-process on loopback with scripted hosts and viewers: host
// registration and its refusals, pairing a viewer with the host's data
// connection, the relay's limits, its pages, and its settings and TURN
// credentials.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <thread>

#include "net/http.h"
#include "relay/rate_limit.h"
#include "relay/relay.h"
#include "relay/settings.h"
#include "relay/turn.h"
#include "support/loopback_source.h"
#include "support/relay_peer.h"

namespace vormel::relay {
namespace {

using testing::HttpReply;
using testing::Json;
using testing::ScriptedHost;
using testing::closedByPeer;
using testing::dial;
using testing::readJson;
using testing::writeJson;
using namespace std::chrono_literals;

// A string literal ends in a zero byte that is not part of the page, hence the "- 1" in the table.
// The byte stays in the array, which lets the page test read it back as a C string.
const unsigned char kIndex[] = "<!doctype html><title>Vormel</title>web client";
const unsigned char kApp[] = "// app";
// The null entry ends the table, which carries no count.
const net::EmbeddedFile kFiles[] = {
    {"index.html", kIndex, sizeof kIndex - 1},
    {"app.js", kApp, sizeof kApp - 1},
    {nullptr, nullptr, 0},
};

// plain_http has to be on: without it the parser insists on a certificate, as the settings test
// below shows for an empty text.
Settings plainSettings() {
  auto s = parseSettings("[relay]\nplain_http = true\n");
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return *s;
}

// A relay serving on a loopback port of its own.
class LiveRelay {
 public:
  explicit LiveRelay(Settings s = plainSettings(), std::chrono::milliseconds headDeadline = 10s)
      : relay_(std::move(s), std::make_shared<MemoryRegistry>(), kFiles, *net::Poller::start(2)) {
    server_ = std::move(*net::HttpServer::listen("127.0.0.1:0"));
    routes_ = relay_.routes();
    routes_.admission.headerDeadline = headDeadline;
    thread_ = std::jthread([this](std::stop_token st) { (void)server_->serve(st, routes_); });
  }
  ~LiveRelay() {
    relay_.stop();
    thread_.request_stop();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  Relay& relay() { return relay_; }
  // Waits until the registry holds id (or no longer does).
  bool waitRegistered(const std::string& id, bool want = true) {
    for (int i = 0; i < 500; ++i) {
      if ((relay_.registry().find(id) != nullptr) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  Relay relay_;
  std::unique_ptr<net::HttpServer> server_;
  net::Routes routes_;
  std::jthread thread_;
};

// A viewer connection opened on its own thread (the upgrade completes at
// once; the relay holds it until the host joins).
std::unique_ptr<net::WebSocketConn> openViewer(const std::string& addr, const std::string& id,
                                               const std::string& path = "/ws") {
  auto c = net::dialWebSocket(addr, "/c/" + id + path, 10s);
  return c ? std::move(*c) : nullptr;
}

TEST(RelayHost, RegistersUnderTheIdOfItsKeyAndWithoutIceWhenNoTurn) {
  LiveRelay r;
  auto h = ScriptedHost::connect(r.addr());
  ASSERT_TRUE(h.ctrl);
  EXPECT_EQ(h.registered.value("type", ""), "registered");
  // The relay works out the id from the key it was shown; the scripted host does the same on its
  // side, and both must agree.
  EXPECT_EQ(h.registered.value("hash", ""), h.id());
  // No [turn] section, so the field is left out altogether rather than sent empty.
  EXPECT_FALSE(h.registered.contains("ice"));
  EXPECT_TRUE(r.waitRegistered(h.id()));
  // Pings keep the channel; closing it unregisters the host.
  EXPECT_TRUE(writeJson(*h.ctrl, {{"type", "ping"}}));
  EXPECT_TRUE(h.ctrl->ping().has_value());
  h.ctrl->close();
  // Waits for the entry to go, as the relay notices the close on its own thread.
  EXPECT_TRUE(r.waitRegistered(h.id(), false));
}

TEST(RelayHost, RegisteredCarriesTimeLimitedTurnCredentials) {
  auto s = parseSettings("[relay]\nplain_http = on\n[turn]\nurls = turn:t.example:3478, turns:t.example:5349\n"
                         "secret = s3cret\nttl = 600\n");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  LiveRelay r(*s);
  // Taken before the host connects, so that the expiry cannot be earlier than this time plus the
  // TTL.
  const auto before = std::chrono::system_clock::now();
  auto h = ScriptedHost::connect(r.addr());
  ASSERT_EQ(h.registered.value("type", ""), "registered");
  const Json ice = h.registered["ice"];
  EXPECT_EQ(ice["urls"], Json({"turn:t.example:3478", "turns:t.example:5349"}));
  const std::string user = ice.value("username", "");
  // The user name has the form "expiry:id". The check comes before the split, since the substr and
  // stoll below rely on the colon.
  ASSERT_NE(user.find(':'), std::string::npos);
  EXPECT_EQ(user.substr(user.find(':') + 1), h.id());
  const long long expiry = std::stoll(user.substr(0, user.find(':')));
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // With a TTL of 600 the expiry lies between now + 600 and now + 660; the extra minute allows for
  // a slow run.
  EXPECT_GE(expiry, now + 600);
  EXPECT_LE(expiry, now + 660);
  // The TURN server checks the credential with the shared secret alone.
  auto expect = turnCredential("s3cret", h.id(), std::chrono::system_clock::time_point(std::chrono::seconds(expiry)));
  // Computed again from the expiry found in the user name, since the credential is a keyed hash
  // over that name and the relay's exact clock reading is not known here.
  EXPECT_EQ(ice.value("credential", ""), expect->credential);
}

TEST(RelayHost, TurnCredentialIsTheRestFormCoturnChecks) {
  // Base64(HMAC-SHA1("s3cret", "1700000000:abcdefghijklmnop")), computed by openssl dgst.
  auto c = turnCredential("s3cret", "abcdefghijklmnop", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->username, "1700000000:abcdefghijklmnop");
  EXPECT_EQ(c->credential, "YBIDCR8zA8YW3tBg7KmTWPzy51o=");
}

TEST(RelayHost, RefusesAuthThatDoesNotProveTheKey) {
  LiveRelay r;
  auto victim = *crypto::generateEd25519();
  Json victimPub;
  crypto::Ed25519PublicKey pub{};
  // Only the public half is copied, as that is all the thief is supposed to have.
  std::copy_n(crypto::ed25519PublicHalf(victim).begin(), pub.size(), pub.begin());

  // A thief shows the victim's public key but can sign only with its own key.
  auto thief = ScriptedHost::connect(r.addr(), std::nullopt, pub);
  EXPECT_EQ(thief.registered.value("type", ""), "error");
  EXPECT_NE(thief.registered.value("msg", "").find("signature"), std::string::npos);
  EXPECT_TRUE(closedByPeer(*thief.ctrl));
  // The refused attempt must not leave the victim's id registered to the thief's channel.
  EXPECT_EQ(r.relay().registry().find(protocol::fingerprint(crypto::ed25519PublicHalf(victim))), nullptr);

  struct Case {
    const char* name;
    Json auth;
  };
  // Each message breaks a different step: the type, the decoding of the key, its length, and the
  // length of the signature. "AAAA" decodes to 3 bytes, while an Ed25519 key has 32 and a
  // signature 64.
  const Case cases[] = {
      {"wrong type", {{"type", "ping"}}},
      {"pubkey not Base64", {{"type", "auth"}, {"pubkey", "%%%"}, {"sig", ""}}},
      {"pubkey too short", {{"type", "auth"}, {"pubkey", "AAAA"}, {"sig", std::string(88, 'A')}}},
      {"sig too short",
       {{"type", "auth"}, {"pubkey", crypto::base64Encode(pub)}, {"sig", "AAAA"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = net::dialWebSocket(r.addr(), "/host", 10s);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(readJson(**conn).has_value());  // the challenge
    // Sent after the challenge has been read, as a real host would do, so the reply read next is
    // the answer to this message.
    writeJson(**conn, c.auth);
    auto reply = readJson(**conn);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->value("type", ""), "error");
    EXPECT_TRUE(closedByPeer(**conn));
  }
  // Covers the thief and all four cases: none of them got into the registry.
  EXPECT_EQ(r.relay().registry().size(), 0u);
}

TEST(RelayHost, OversizedAuthIsRefusedBeforeItIsRead) {
  LiveRelay r;
  auto conn = net::dialWebSocket(r.addr(), "/host", 10s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(readJson(**conn).has_value());
  // 1 MiB, far more than a key and a signature need. The result of the write is ignored, because
  // the relay may close the connection while the message is still being sent.
  std::vector<uint8_t> big(1 << 20, 'x');
  (void)(*conn)->writeMessage(net::kTextMessage, big);
  EXPECT_TRUE(closedByPeer(**conn));
}

TEST(RelayHost, SecondHostWithTheSameKeyReplacesTheFirst) {
  LiveRelay r;
  auto first = ScriptedHost::connect(r.addr());
  ASSERT_EQ(first.registered.value("type", ""), "registered");
  auto second = ScriptedHost::connect(r.addr(), first.key);
  // The same key yields the same id, so the second registration takes over the first one's entry.
  ASSERT_EQ(second.registered.value("hash", ""), first.id());
  EXPECT_TRUE(closedByPeer(*first.ctrl));
  // The old channel's end leaves the new registration in place, and dials go to it.
  auto viewer = std::async(std::launch::async, [&] { return openViewer(r.addr(), first.id()); });
  // The dial has to arrive on the second channel; had the first one's cleanup removed the entry,
  // no dial would come.
  auto dial = second.nextDial();
  ASSERT_TRUE(dial.has_value());
  EXPECT_EQ(dial->value("stream", ""), "ws");
  EXPECT_NE(r.relay().registry().find(first.id()), nullptr);
  // No data connection is opened here. The viewer's upgrade does not wait for one, so this returns
  // all the same.
  viewer.get();
}

TEST(RelayPairing, CopiesWholeMessagesBothWaysUnchanged) {
  LiveRelay r;
  auto host = ScriptedHost::connect(r.addr());
  ASSERT_EQ(host.registered.value("type", ""), "registered");
  // The viewer's path decides the stream named in the dial: "/ws" gives "ws" and "/ws/transfer"
  // gives "transfer". One host serves both rounds over the same control channel.
  for (const std::string stream : {"ws", "transfer"}) {
    SCOPED_TRACE(stream);
    auto viewerF = std::async(std::launch::async, [&] {
      return openViewer(r.addr(), host.id(), stream == "ws" ? "/ws" : "/ws/transfer");
    });
    auto dial = host.nextDial();
    ASSERT_TRUE(dial.has_value());
    EXPECT_EQ(dial->value("stream", ""), stream);
    // The viewer's address as the relay sees it, without the port.
    EXPECT_EQ(dial->value("from", ""), "127.0.0.1");
    auto data = host.openData(dial->value("token", ""));
    ASSERT_TRUE(data);
    auto viewer = viewerF.get();
    ASSERT_TRUE(viewer);

    // The viewer's handshake message 1 as the host sees it, then a large
    // binary message and a text one each way.
    std::vector<uint8_t> msg1(49, 0x01);
    ASSERT_TRUE(viewer->writeMessage(net::kBinaryMessage, msg1).has_value());
    data->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto got = data->readMessage();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, net::kBinaryMessage);
    EXPECT_EQ(got->data, msg1);

    std::vector<uint8_t> big(3 << 20);
    // A pattern rather than one repeated value: i * 7 taken modulo 256 runs through all 256 byte
    // values before it repeats, so bytes that are lost or shifted show up.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(data->writeMessage(net::kBinaryMessage, big).has_value());
    // Follows the large message at once, so the viewer must get the binary message first and the
    // text second.
    ASSERT_TRUE(writeJson(*data, {{"type", "config"}}));
    viewer->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto back = viewer->readMessage();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->type, net::kBinaryMessage);
    EXPECT_EQ(back->data, big);
    auto text = readJson(*viewer);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->value("type", ""), "config");

    // Either side ending ends the other.
    data->close();
    EXPECT_TRUE(closedByPeer(*viewer));
  }
}

// A viewer and a scripted host's data connection paired through r.
struct Paired {
  ScriptedHost host;
  std::unique_ptr<net::WebSocketConn> viewer, data;
};
Paired pairUp(LiveRelay& r) {
  Paired p{ScriptedHost::connect(r.addr()), nullptr, nullptr};
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(r.addr(), p.host.id()); });
  auto dial = p.host.nextDial();
  if (dial) p.data = p.host.openData(dial->value("token", ""));
  p.viewer = viewerF.get();
  return p;
}

// One masked frame as a browser puts it on the wire.
std::vector<uint8_t> maskedFrame(int opcode, bool fin, std::span<const uint8_t> payload) {
  const uint8_t key[4] = {0x5a, 0x0f, 0xc3, 0x81};
  std::vector<uint8_t> f{static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
  if (payload.size() < 126) {
    f.push_back(static_cast<uint8_t>(0x80 | payload.size()));
  } else {
    f.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(uint64_t(payload.size()) >> (8 * i)));
  }
  f.insert(f.end(), key, key + 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ key[i & 3]);
  return f;
}

// A message in fragments with a ping between them reaches the host whole;
// the relay answers the ping itself.
TEST(RelayPairing, FragmentedMessagesPassWithPingsBetweenTheirFrames) {
  LiveRelay r;
  auto p = pairUp(r);
  ASSERT_TRUE(p.viewer && p.data);
  std::vector<uint8_t> msg(300000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  const std::vector<uint8_t> ping = {'h', 'i'};
  std::vector<uint8_t> wire;
  for (const auto& f : {maskedFrame(2, false, std::span(msg).first(100001)), maskedFrame(9, true, ping),
                        maskedFrame(0, false, std::span(msg).subspan(100001, 3)),
                        maskedFrame(0, true, std::span(msg).subspan(100004))}) {
    wire.insert(wire.end(), f.begin(), f.end());
  }
  std::span<const uint8_t> parts[1] = {wire};
  ASSERT_TRUE(p.viewer->stream().writeAll(parts, std::chrono::steady_clock::now() + 10s));
  p.data->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto got = p.data->readMessage();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->type, net::kBinaryMessage);
  EXPECT_TRUE(got->data == msg);
  int pongs = 0;
  p.viewer->setPongHandler([&] { ++pongs; });
  ASSERT_TRUE(writeJson(*p.data, {{"type", "config"}}));
  auto back = readJson(*p.viewer);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value("type", ""), "config");
  EXPECT_EQ(pongs, 1);
}

// The relay's bounds on a pair: a message over max_message_bytes (whole or
// counted over its fragments) ends the pair before it is passed on, and so
// does a side that stops reading, once a write has waited the idle time.
TEST(RelayLimits, OversizedMessagesAndStalledReadersEndThePair) {
  auto settings = *parseSettings("[relay]\nplain_http = true\n[limits]\nmax_message_bytes = 65536\n");
  settings.limits.pairedIdle = 1s;  // below what the settings file allows, to keep the test short
  LiveRelay r(settings);
  {
    SCOPED_TRACE("one message over the limit");
    auto p = pairUp(r);
    ASSERT_TRUE(p.viewer && p.data);
    std::vector<uint8_t> big(65537, 7);
    ASSERT_TRUE(p.data->writeMessage(net::kBinaryMessage, big));
    EXPECT_TRUE(closedByPeer(*p.viewer));  // nothing came before the end
  }
  {
    SCOPED_TRACE("fragments over the limit");
    auto p = pairUp(r);
    ASSERT_TRUE(p.viewer && p.data);
    std::vector<uint8_t> half(40000, 3), wire = maskedFrame(2, false, half);
    auto second = maskedFrame(0, true, half);
    wire.insert(wire.end(), second.begin(), second.end());
    std::span<const uint8_t> parts[1] = {wire};
    ASSERT_TRUE(p.viewer->stream().writeAll(parts, std::chrono::steady_clock::now() + 10s));
    p.data->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto got = p.data->readMessage();
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_FALSE(got.error().is(net::kTimeoutError)) << got.error().message();
    }
  }
  {
    SCOPED_TRACE("a viewer that stops reading");
    auto p = pairUp(r);
    ASSERT_TRUE(p.viewer && p.data);
    // The host writes until the relay, stuck writing to the viewer, gives
    // up on it and closes both.
    std::vector<uint8_t> chunk(60000, 1);
    bool failed = false;
    for (int i = 0; i < 100000 && !failed; ++i) {
      failed = !net::writeWithin(*p.data, net::kBinaryMessage, chunk, std::chrono::steady_clock::now() + 20s);
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(closedByPeer(*p.viewer, 20s));
  }
  for (int i = 0; i < 500 && r.relay().pairedSessions() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.relay().pairedSessions(), 0u);
}

TEST(RelayPairing, TokensAreOneTimeAndUnknownOnesAreRefused) {
  LiveRelay r;
  auto host = ScriptedHost::connect(r.addr());
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(r.addr(), host.id()); });
  auto dial = host.nextDial();
  ASSERT_TRUE(dial.has_value());
  const std::string token = dial->value("token", "");
  auto data = host.openData(token);
  ASSERT_TRUE(data);
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(writeJson(*viewer, {{"type", "hello"}}));
  // A message that has crossed proves that the pair is complete, so the token has been used when
  // it is tried again below.
  ASSERT_TRUE(readJson(*data).has_value());  // paired

  // In turn the token already used, one that was never issued, and an empty one.
  for (const std::string t : {token, std::string("00112233"), std::string()}) {
    auto again = host.openData(t);
    // The upgrade on the data path succeeds whatever the token is; the refusal comes as a close
    // after the hello.
    ASSERT_TRUE(again);
    EXPECT_TRUE(closedByPeer(*again)) << t;
  }
  // A first message that is not a data-hello.
  auto stray = net::dialWebSocket(r.addr(), "/d", 10s);
  ASSERT_TRUE(stray.has_value());
  // Binary, and not JSON at all, where the relay expects a data-hello.
  std::vector<uint8_t> msg1(49, 0x01);
  (void)(*stray)->writeMessage(net::kBinaryMessage, msg1);
  EXPECT_TRUE(closedByPeer(**stray));
  // The pair is untouched.
  ASSERT_TRUE(writeJson(*data, {{"type", "still"}}));
  // Reads across the first pair after all the refusals, so a stray connection that ended or
  // replaced it would be noticed.
  auto j = readJson(*viewer);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->value("type", ""), "still");
}

TEST(RelayPairing, ViewerIsClosedWhenItsHostGoesAway) {
  LiveRelay r;
  auto host = ScriptedHost::connect(r.addr());
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(r.addr(), host.id()); });
  // The dial is taken but never answered, which leaves the viewer waiting for a data connection.
  ASSERT_TRUE(host.nextDial().has_value());
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer);
  host.ctrl->close();
  // Well before the token's 30 s lifetime would end the wait.
  EXPECT_TRUE(closedByPeer(*viewer, 20s));
  EXPECT_EQ(r.relay().waitingViewers(), 0u);
}

TEST(RelayLimits, WaitingViewersPerHostAreCapped) {
  auto s = plainSettings();
  // One slot, so a single unanswered viewer fills it.
  s.limits.waitingViewersPerHost = 1;
  LiveRelay r(s);
  auto host = ScriptedHost::connect(r.addr());
  auto firstF = std::async(std::launch::async, [&] { return openViewer(r.addr(), host.id()); });
  // Waiting for the dial makes sure that the first viewer holds the slot before the second one
  // comes.
  auto dial = host.nextDial();
  ASSERT_TRUE(dial.has_value());
  auto first = firstF.get();
  auto second = openViewer(r.addr(), host.id());
  // The second viewer's upgrade succeeds and the connection is closed afterwards, unlike the rate
  // limit below, which answers the upgrade itself with a status.
  ASSERT_TRUE(second);
  EXPECT_TRUE(closedByPeer(*second));
  // The first is still served.
  auto data = host.openData(dial->value("token", ""));
  ASSERT_TRUE(writeJson(*first, {{"type", "x"}}));
  EXPECT_TRUE(readJson(*data).has_value());
}

TEST(RelayLimits, DialsFromOneAddressAreRateLimited) {
  auto s = plainSettings();
  s.limits.dialsPerMinute = 2;
  LiveRelay r(s);
  auto host = ScriptedHost::connect(r.addr());
  // Uses up the allowance of 2. The dial is awaited in each round, so both have been counted
  // before the third attempt.
  for (int i = 0; i < 2; ++i) {
    auto v = std::async(std::launch::async, [&] { return openViewer(r.addr(), host.id()); });
    ASSERT_TRUE(host.nextDial().has_value());
    ASSERT_TRUE(v.get());
  }
  auto refused = testing::upgradeRefusal(r.addr(), "/c/" + host.id() + "/ws");
  EXPECT_EQ(refused.status, 429);
}

bool send(net::TcpStream& s, std::string_view text) {
  std::span<const uint8_t> part[1] = {crypto::bytesOf(text)};
  return s.writeAll(part, std::chrono::steady_clock::now() + 10s).has_value();
}

// Whether the relay has closed s within wait (nothing else is read).
bool closedWithin(net::TcpStream& s, std::chrono::milliseconds wait) {
  uint8_t b[512];
  auto r = s.readSome(b, sizeof b, std::chrono::steady_clock::now() + wait);
  return !r && !r.error().is(net::kTimeoutError);
}

// Behind a trusted TCP balancer (127.0.0.2, PROXY protocol) and a trusted
// HTTP proxy (127.0.0.3, X-Forwarded-For) the relay sees each client's own
// address: in the dial's "from" and in the limits per address. A
// balancer's connection without a header is closed; anyone else's
// X-Forwarded-For is ignored.
TEST(RelayLimits, TrustedProxiesNameTheirClients) {
  auto settings = parseSettings(
      "[relay]\nplain_http = true\nproxy_protocol_from = 127.0.0.2\nforwarded_from = 127.0.0.3\n"
      "[limits]\nconnections_per_minute = 1000\ndials_per_minute = 1000\n");
  ASSERT_TRUE(settings) << settings.error().message();
  LiveRelay r(*settings);
  auto host = ScriptedHost::connect(r.addr());
  ASSERT_EQ(host.registered.value("type", ""), "registered");
  const std::string path = "/c/" + host.id() + "/ws";
  const std::string upgrade = "GET " + path +
                              " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    int source;
    std::string prefix;   // before the request
    std::string headers;  // more header lines
    std::string from;     // the dial's "from"
  } cases[] = {
      {"PROXY v1", 2, "PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\r\n", "", "203.0.113.7"},
      {"PROXY v2", 2,
       std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xc6\x33\x64\x05\x0a\x00\x00\x01\x01\x02\x01\xbb", 28),
       "X-Forwarded-For: 6.6.6.6\r\n", "198.51.100.5"},
      {"PROXY v2 LOCAL", 2, std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16), "", "127.0.0.2"},
      {"trusted HTTP proxy", 3, "", "X-Forwarded-For: 6.6.6.6, 192.0.2.44\r\n", "192.0.2.44"},
      {"anyone else's X-Forwarded-For", 4, "", "X-Forwarded-For: 192.0.2.45\r\n", "127.0.0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = testing::tcpFrom(testing::loopbackHost(c.source), r.addr());
    ASSERT_TRUE(s);
    ASSERT_TRUE(send(*s, c.prefix + upgrade + c.headers + "\r\n"));
    auto dial = host.nextDial();
    ASSERT_TRUE(dial);
    EXPECT_EQ(dial->value("from", ""), c.from);
  }

  // The balancer's connection that opens with anything else is closed.
  auto bare = testing::tcpFrom(testing::loopbackHost(2), r.addr());
  ASSERT_TRUE(send(*bare, upgrade + "\r\n"));
  EXPECT_TRUE(closedWithin(*bare, 10s));

  // The cap of unauthenticated connections per address (64) counts each
  // client behind the balancer apart: 70 clients are all let in, one
  // client's 70 connections are not.
  auto through = [&](const std::string& client) {
    auto s = testing::tcpFrom(testing::loopbackHost(2), r.addr());
    EXPECT_TRUE(s && send(*s, "PROXY TCP4 " + client + " 10.0.0.1 1000 443\r\n"));
    return s;
  };
  std::vector<std::unique_ptr<net::TcpStream>> many, one;
  for (int i = 0; i < 70; ++i) many.push_back(through("198.51.100." + std::to_string(10 + i)));
  for (int i = 0; i < 70; ++i) one.push_back(through("192.0.2.99"));
  // Counts the closed ones, looking once and then until want are (or 20 s
  // have passed).
  auto closedOf = [](std::vector<std::unique_ptr<net::TcpStream>>& conns, int want) {
    int n = 0;
    for (int round = 0; round < 200; ++round) {
      n = 0;
      for (auto& c : conns) n += closedWithin(*c, 1ms);
      if (n >= want) break;
      std::this_thread::sleep_for(100ms);
    }
    return n;
  };
  EXPECT_EQ(closedOf(one, 6), 6);
  EXPECT_EQ(closedOf(many, 0), 0);
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Connections that wait hold no thread of their own: registered hosts
// between their pings, connections that have sent nothing or half a
// request head, data connections and hosts that have not said hello yet,
// viewers waiting for a host that does not answer. They are still served
// when their turn comes.
TEST(RelayLimits, WaitingConnectionsHoldNoThread) {
  auto settings = parseSettings(
      "[relay]\nplain_http = true\n[limits]\nconnections_per_minute = 1000\ndials_per_minute = 1000\n"
      "waiting_viewers_per_host = 64\n");
  ASSERT_TRUE(settings);
  // Silent connections must outlive the checks below: the request head's
  // deadline is long, and the hellos' (10 s) longer than the wait for the
  // threads to settle.
  LiveRelay r(*settings, 120s);
  const int base = threadCount();
  std::vector<ScriptedHost> hosts;
  for (int i = 0; i < 40; ++i) {
    hosts.push_back(ScriptedHost::connect(r.addr()));
    ASSERT_EQ(hosts.back().registered.value("type", ""), "registered") << i;
  }
  std::vector<std::unique_ptr<net::TcpStream>> raw;
  const std::string halfHead = "GET /c/" + hosts[1].id() + "/ws HTTP/1.1\r\nHost: relay\r\n";
  for (int i = 0; i < 20; ++i) {
    auto c = net::TcpStream::dial(r.addr(), 10s);
    ASSERT_TRUE(c);
    if (i % 2 == 1) {
      std::span<const uint8_t> part[1] = {crypto::bytesOf(halfHead)};
      ASSERT_TRUE((*c)->writeAll(part, std::chrono::steady_clock::now() + 10s));
    }
    raw.push_back(std::move(*c));
  }
  std::vector<std::unique_ptr<net::WebSocketConn>> silent;
  for (const char* path : {"/d", "/host"}) {
    for (int i = 0; i < 10; ++i) {
      auto c = dial(r.addr(), path);
      ASSERT_TRUE(c) << path << " " << c.error().message();
      silent.push_back(std::move(*c));
    }
  }
  std::vector<std::future<std::unique_ptr<net::WebSocketConn>>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return openViewer(r.addr(), hosts[0].id()); }));
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(hosts[0].nextDial()) << "dial " << i;
  for (auto& w : waiting) silent.push_back(w.get());
  // 100 connections held; the relay's threads come back to a few above
  // where they started (one per connection before).
  auto settled = [&] {
    int now = threadCount();
    for (int i = 0; i < 800 && now > base + 12; ++i) {
      std::this_thread::sleep_for(10ms);
      now = threadCount();
    }
    return now;
  };
  const int held = settled();
  EXPECT_LE(held, base + 12) << "threads: " << base << " before, " << held << " with 100 connections waiting";

  // The last idle host still takes a viewer, on a data connection that
  // waited parked for its hello.
  auto late = dial(r.addr(), "/d");
  ASSERT_TRUE(late);
  settled();
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(r.addr(), hosts.back().id()); });
  auto d = hosts.back().nextDial();
  ASSERT_TRUE(d);
  ASSERT_TRUE(writeJson(**late, {{"type", "data-hello"}, {"token", d->value("token", "")}}));
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(writeJson(*viewer, {{"type", "hello"}}));
  auto got = readJson(**late);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value("type", ""), "hello");
}

TEST(RelayLimits, RateLimiterRefillsAndBoundsItsTable) {
  using C = RateLimiter::Clock;
  // Times are passed in and not read from the clock, so the test needs no sleeps and gives the
  // same result on each run.
  const auto t0 = C::time_point{} + std::chrono::hours(1);
  // Three per minute for each source, and at most two sources in the table.
  RateLimiter rl(3, 2);
  // A new source starts with its full allowance of three.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.allow("a", t0));
  EXPECT_FALSE(rl.allow("a", t0));
  EXPECT_FALSE(rl.allow("a", t0 + 10s));  // a token every 20 s
  // At three a minute, 10 s earn half a token and 21 s slightly more than one, so the call just
  // above fails and this one passes.
  EXPECT_TRUE(rl.allow("a", t0 + 21s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.allow("b", t0));
  // Full table: a new address is refused while both others are busy ...
  EXPECT_FALSE(rl.allow("c", t0 + 21s));
  // ... and takes the place of one that has been quiet long enough.
  EXPECT_TRUE(rl.allow("c", t0 + 2min));
  // At t0 + 2min both "a" and "b" have had time to refill completely, as three tokens take 60 s.
  // "c" takes over a place instead of adding a third.
  EXPECT_LE(rl.sources(), 2u);
}

TEST(RelayPages, ViewerPageServesTheClientOrSaysTheHostIsOffline) {
  LiveRelay r;
  // Has the form of a host id but no host behind it, so the answer is about an absent host and not
  // a malformed id.
  const std::string offlineId = "abcdefghijklmnop";
  auto offline = testing::httpGet(r.addr(), "/c/" + offlineId);
  EXPECT_EQ(offline.status, 404);
  // The page is in Korean; this is its word for "offline".
  EXPECT_NE(offline.body.find("오프라인"), std::string::npos);
  EXPECT_NE(offline.body.find(offlineId), std::string::npos);
  EXPECT_EQ(testing::upgradeRefusal(r.addr(), "/c/" + offlineId + "/ws").status, 404);

  auto notId = testing::httpGet(r.addr(), "/c/%3Cscript%3E");
  EXPECT_EQ(notId.status, 404);
  // The path decodes to "<script>", which must not come back unescaped in the error page.
  EXPECT_EQ(notId.body.find("<script>"), std::string::npos);
  EXPECT_EQ(testing::upgradeRefusal(r.addr(), "/c/NOT-AN-ID/ws").status, 404);

  auto host = ScriptedHost::connect(r.addr());
  // With and without the trailing slash, the same page is served.
  for (const std::string path : {"/c/" + host.id(), "/c/" + host.id() + "/"}) {
    auto page = testing::httpGet(r.addr(), path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body, std::string(reinterpret_cast<const char*>(kIndex)));
  }
  auto asset = testing::httpGet(r.addr(), "/app.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "// app");
  // The host's own session routes do not exist on the relay.
  auto direct = net::dialWebSocket(r.addr(), "/ws", 10s);
  // Either outcome will do: the upgrade is refused, or the connection is opened and then closed.
  if (direct) EXPECT_TRUE(closedByPeer(**direct));
}

TEST(RelayPages, PublicMetricsNeedTheConfiguredBearerToken) {
  auto withToken = parseSettings("[relay]\nplain_http = true\nmetrics_token = s3cret-token\n");
  ASSERT_TRUE(withToken);
  struct Case {
    bool token;           // the relay has a metrics token
    const char* headers;  // sent with the request
    int status;
  } cases[] = {
      {false, "", 404},
      {false, "Authorization: Bearer \r\n", 404},
      {true, "", 404},
      {true, "Authorization: Bearer wrong\r\n", 404},
      {true, "Authorization: Bearer s3cret-token-and-more\r\n", 404},
      {true, "Authorization: Basic s3cret-token\r\n", 404},
      {true, "Authorization: Bearer s3cret-token\r\n", 200},
  };
  for (const auto& c : cases) {
    LiveRelay r(c.token ? *withToken : plainSettings());
    auto reply = testing::httpGet(r.addr(), "/metrics", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.token << " " << c.headers;
    EXPECT_EQ(reply.body.find("vormel_relay_registered_hosts") != std::string::npos, c.status == 200) << reply.body;
  }
}

TEST(RelaySettings, ParsesValuesAndNamesTheBadKey) {
  // The doubled comma in urls is deliberate: empty items are dropped and the spaces around the
  // others trimmed, which leaves two addresses.
  auto full = parseSettings(
      "[relay]\nlisten = 127.0.0.1:9443\ncert_file = /c.pem\nkey_file = /k.pem\n"
      "[turn]\nurls = turn:a:3478 ,, turns:b:5349\nsecret = x\nttl = 3600\n"
      "[limits]\nconnections_per_minute = 10\ndials_per_minute = 5\nwaiting_viewers_per_host = 2\n"
      "host_idle_seconds = 40\npaired_idle_seconds = 60\nmax_message_bytes = 1048576\n");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->listen, "127.0.0.1:9443");
  // Not set in the text, so it stays off, which is why the certificate and key files are given.
  EXPECT_FALSE(full->plainHttp);
  EXPECT_EQ(full->certFile, "/c.pem");
  EXPECT_EQ(full->turn.urls, (std::vector<std::string>{"turn:a:3478", "turns:b:5349"}));
  EXPECT_EQ(full->turn.ttl, 3600s);
  EXPECT_EQ(full->limits.dialsPerMinute, 5u);
  EXPECT_EQ(full->limits.hostIdle, 40s);
  EXPECT_EQ(full->limits.maxMessageBytes, 1048576u);

  struct Bad {
    const char* text;
    const char* mentions;
  };
  // Each text fails for one reason and lists what the message must mention. Empty settings lack a
  // certificate, and a certificate without its key file is reported under cert_file. The last text
  // breaks the section syntax, where there is no key to name, so the line number is expected
  // instead.
  const Bad bad[] = {
      {"", "cert_file"},
      {"[relay]\ncert_file = /c.pem\n", "cert_file"},
      {"[relay]\nplain_http = maybe\n", "plain_http"},
      {"[relay]\nplain_http = 1\n[turn]\nurls = turn:a\n", "secret"},
      {"[relay]\nplain_http = 1\n[limits]\nhost_idle_seconds = 5\n", "host_idle_seconds"},
      {"[relay]\nplain_http = 1\n[limits]\nmax_message_bytes = 99999999999999\n", "max_message_bytes"},
      {"[relay]\nplain_http = 1\n[limits]\ndials_per_minute = -1\n", "dials_per_minute"},
      {"[relay\n", "line 1"},
  };
  for (const Bad& b : bad) {
    // Checks only that the message contains the key, so its wording may change freely.
    auto s = parseSettings(b.text);
    ASSERT_FALSE(s.has_value()) << b.text;
    EXPECT_NE(s.error().message().find(b.mentions), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace vormel::relay
