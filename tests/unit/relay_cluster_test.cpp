// Relay nodes in-process sharing a real redis-server: pairing across nodes
// (viewer, control channel and data connection each on any node), last
// writer wins, proof on node-to-node streams, a node that has gone,
// draining, "/metrics", the cluster settings, and TURN credentials accepted
// by a real coturn.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include <fmt/format.h>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/subprocess.h"
#include "net/http.h"
#include "relay/redis_registry.h"
#include "relay/relay.h"
#include "relay/settings.h"
#include "relay/turn.h"
#include "support/loopback_source.h"
#include "support/redis_server.h"
#include "support/relay_peer.h"
#include "support/turn_server.h"

namespace vormel::relay {
namespace {

using testing::Json;
using testing::ScriptedHost;
using testing::closedByPeer;
using testing::readJson;
using testing::waitFor;
using testing::writeJson;
using namespace std::chrono_literals;

// Holds just the null entry that ends a file table, so these nodes have no embedded files to
// serve.
const net::EmbeddedFile kNoFiles[] = {{nullptr, nullptr, 0}};
const std::string kSecret = "cluster-secret-for-tests";

Settings nodeSettings(const std::string& redis) {
  auto s = parseSettings("[relay]\nplain_http = true\n[cluster]\nredis = " + redis +
                         "\ninternal_listen = 127.0.0.1:0\nsecret = " + kSecret + "\nnode_addresses = 127.0.0.1\n");
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return *s;
}

// One relay node: its public and internal listeners and its Redis registry.
class Node {
 public:
  Node(const std::string& id, Settings s) {
    server_ = std::move(*net::HttpServer::listen("127.0.0.1:0"));
    internal_ = std::move(*net::HttpServer::listen("127.0.0.1:0"));
    RedisOptions o;
    o.address = s.cluster.redis;
    o.nodeId = id;
    o.internalAddress = "127.0.0.1:" + std::to_string(internal_->port());
    o.hostTtl = s.cluster.hostTtl;
    o.secret = s.cluster.secret;
    auto reg = RedisRegistry::open(o);
    EXPECT_TRUE(reg.has_value()) << reg.error().message();
    registry_ = *reg;
    relay_ = std::make_unique<Relay>(std::move(s), registry_, kNoFiles, *net::Poller::start(2));
    routes_ = relay_->routes();
    internalRoutes_ = relay_->internalRoutes();
    thread_ = std::jthread([this](std::stop_token st) { (void)server_->serve(st, routes_); });
    internalThread_ = std::jthread([this](std::stop_token st) { (void)internal_->serve(st, internalRoutes_); });
  }
  ~Node() { stop(); }
  // Ends the node as a crash would look to the others: its subscription and
  // its listeners go; its hosts' keys stay until their TTL.
  void stop() {
    if (!relay_) return;
    registry_->stop();
    relay_->stop();
    thread_.request_stop();
    internalThread_.request_stop();
    thread_.join();
    internalThread_.join();
    relay_.reset();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string internalAddr() const { return "127.0.0.1:" + std::to_string(internal_->port()); }
  Relay& relay() { return *relay_; }

 private:
  std::unique_ptr<net::HttpServer> server_, internal_;
  std::shared_ptr<RedisRegistry> registry_;
  std::unique_ptr<Relay> relay_;
  net::Routes routes_, internalRoutes_;
  std::jthread thread_, internalThread_;
};

// Returns null when the connection or its upgrade fails, so callers check the pointer. Tests run
// it through std::async and meanwhile answer the host's dial on their own thread.
std::unique_ptr<net::WebSocketConn> openViewer(const std::string& addr, const std::string& id,
                                               const std::string& path = "/ws") {
  auto c = net::dialWebSocket(addr, "/c/" + id + path, 10s, 64 << 20);
  return c ? std::move(*c) : nullptr;
}

// A non-null result means that the hello was written, not that the relay accepted the token; a
// refusal shows up later as a close.
std::unique_ptr<net::WebSocketConn> openData(const std::string& addr, const std::string& token) {
  auto c = net::dialWebSocket(addr, "/d", 10s, 64 << 20);
  if (!c || !writeJson(**c, {{"type", "data-hello"}, {"token", token}})) return nullptr;
  return std::move(*c);
}

// Messages each way, byte for byte: the viewer's first message, a 3 MiB
// binary message and a text message.
void expectCopiedBothWays(net::WebSocketConn& viewer, net::WebSocketConn& data) {
  std::vector<uint8_t> msg1(49, 0x01);
  ASSERT_TRUE(viewer.writeMessage(net::kBinaryMessage, msg1).has_value());
  // The deadline turns a lost message into a failed assertion instead of a test that hangs.
  data.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto got = data.readMessage();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->type, net::kBinaryMessage);
  EXPECT_EQ(got->data, msg1);

  std::vector<uint8_t> big(3 << 20);
  // i * 7 alone repeats every 256 bytes, so the shift adds one for each 8 KiB block: byte 0 is 0
  // and byte 8192 is 1. Blocks that are swapped or repeated therefore show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
  ASSERT_TRUE(data.writeMessage(net::kBinaryMessage, big).has_value());
  // Sent straight after the large message without waiting, so the reads below check the order as
  // well as the content.
  ASSERT_TRUE(writeJson(data, {{"type", "config"}}));
  viewer.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto back = viewer.readMessage();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->type, net::kBinaryMessage);
  EXPECT_EQ(back->data, big);
  auto text = readJson(viewer);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->value("type", ""), "config");
}

// Three nodes on one Redis server. GoogleTest builds a new fixture for each test, so registrations
// and counters do not carry over from one test to the next.
class RelayCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test uses nodes that were never
    // created.
    ASSERT_TRUE(redis_.ok()) << redis_.log();
    for (const char* id : {"node-a", "node-b", "node-c"}) nodes_.push_back(std::make_unique<Node>(id, nodeSettings(redis_.address())));
  }
  Node& node(size_t i) { return *nodes_[i]; }

  // Declared before the nodes and so destroyed after them: the nodes shut down while Redis is
  // still up.
  testing::RedisServer redis_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Covers the viewer on the host's node and off it, and the data connection with the viewer, with
// the host, or on a third node.
TEST_F(RelayCluster, ViewerOnAnyNodeReachesHostOnAnyNodeWithDataOnAnyNode) {
  auto host = ScriptedHost::connect(node(0).addr());
  ASSERT_EQ(host.registered.value("type", ""), "registered");
  // (viewer's node, data connection's node); the control channel is on 0.
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 1}, {1, 2}, {2, 0}, {0, 1}};
  for (auto [v, d] : cases) {
    SCOPED_TRACE(::testing::Message() << "viewer on " << v << ", data on " << d);
    // The viewer connects in the background while this thread plays the host and waits for the
    // dial.
    auto viewerF = std::async(std::launch::async, [&, v = v] { return openViewer(node(v).addr(), host.id()); });
    auto dial = host.nextDial();
    ASSERT_TRUE(dial.has_value());
    const std::string token = dial->value("token", "");
    // The prefix names the viewer's node, not the node with the control channel or the one that
    // takes the data connection: for {1, 2} it is "node-b.".
    EXPECT_TRUE(token.starts_with(v == 0 ? "node-a." : v == 1 ? "node-b." : "node-c.")) << token;
    EXPECT_EQ(dial->value("stream", ""), "ws");
    auto data = openData(node(d).addr(), token);
    ASSERT_TRUE(data);
    auto viewer = viewerF.get();
    ASSERT_TRUE(viewer);
    expectCopiedBothWays(*viewer, *data);
    // At least one rather than exactly one, because the session of the round before may still be
    // winding down: {1, 1} and {1, 2} both count on node 1.
    EXPECT_GE(node(v).relay().pairedSessions(), 1u);
    // Either end closing ends the other, across nodes too.
    data->close();
    EXPECT_TRUE(closedByPeer(*viewer));
  }
  // Sessions are counted off after the connections close, so the total over the nodes is polled
  // until it reaches zero.
  EXPECT_TRUE(waitFor([&] {
    return node(0).relay().pairedSessions() + node(1).relay().pairedSessions() + node(2).relay().pairedSessions() == 0;
  }, 10s));
}

TEST_F(RelayCluster, SecondRegistrationOnAnotherNodeClosesTheFirst) {
  auto first = ScriptedHost::connect(node(0).addr());
  ASSERT_EQ(first.registered.value("type", ""), "registered");
  // The same key gives the same id, so this registration competes with the first for one entry in
  // Redis.
  auto second = ScriptedHost::connect(node(1).addr(), first.key);
  ASSERT_EQ(second.registered.value("type", ""), "registered");
  EXPECT_TRUE(closedByPeer(*first.ctrl));
  // Polled, because the first node may drop its entry a little after the peer sees the close.
  EXPECT_TRUE(waitFor([&] { return node(0).relay().registry().size() == 0; }, 10s));
  EXPECT_EQ(node(1).relay().registry().size(), 1u);
  // A viewer on the third node is dialled through the second channel.
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(node(2).addr(), first.id()); });
  auto dial = second.nextDial();
  ASSERT_TRUE(dial.has_value());
  auto data = openData(node(0).addr(), dial->value("token", ""));
  // The viewer asked for first.id(), which is now the second host's id. Its data connection goes
  // through node 0, which no longer has the host, so pairing does not depend on the old
  // registration.
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer && data);
  ASSERT_TRUE(writeJson(*viewer, {{"type", "hi"}}));
  EXPECT_TRUE(readJson(*data).has_value());
}

// Sends hellos to the internal port of the viewer's node while the viewer is still waiting, so the
// token is live and cannot be the reason for the refusal.
TEST_F(RelayCluster, NodeStreamsWithoutTheSecretsProofAreRefused) {
  auto host = ScriptedHost::connect(node(0).addr());
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(node(1).addr(), host.id()); });
  auto dial = host.nextDial();
  ASSERT_TRUE(dial.has_value());
  const std::string token = dial->value("token", "");
  // Whoever reaches the internal port and knows a live token still needs the proof.
  const Json hellos[] = {
      {{"type", "node-hello"}, {"token", token}},
      {{"type", "node-hello"}, {"token", token}, {"proof", std::string(64, '0')}},
      {{"type", "data-hello"}, {"token", token}},
  };
  // Each hello gets a connection of its own, since the relay closes the one it refuses. In turn
  // they carry no proof, a wrong proof, and the type that belongs to the public data port.
  for (const Json& hello : hellos) {
    auto c = net::dialWebSocket(node(1).internalAddr(), "/n", 10s);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(writeJson(**c, hello));
    EXPECT_TRUE(closedByPeer(**c)) << hello.dump();
  }
  // The token is untouched: the real data connection still pairs.
  auto data = openData(node(2).addr(), token);
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer && data);
  ASSERT_TRUE(writeJson(*viewer, {{"type", "hi"}}));
  EXPECT_TRUE(readJson(*data).has_value());
  // One refusal for each of the three hellos, counted on the node that got them. The newline in
  // the search text makes the value exact, so 30 would not match.
  EXPECT_NE(node(1).relay().metrics().find("vormel_relay_refusals_total{reason=\"node_auth\"} 3\n"), std::string::npos)
      << node(1).relay().metrics();
}

// How many of conns the peer has not closed (nothing is read).
size_t stillOpen(const std::vector<std::unique_ptr<net::TcpStream>>& conns) {
  size_t open = 0;
  for (const auto& c : conns) {
    char b;
    const ssize_t r = ::recv(c->tcpFd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    open += r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return open;
}

// Strangers holding the internal port (4,200 connections from five
// addresses, saying nothing) get a small pool of places, held a few
// seconds, and the nodes named in the settings are not counted against it.
TEST_F(RelayCluster, StrangersOnTheInternalPortCannotCrowdOutTheNodes) {
  std::vector<std::unique_ptr<net::TcpStream>> flood;
  for (int i = 0; i < 4200; ++i) {
    if (auto c = testing::tcpFrom(testing::loopbackHost(10 + i % 5), node(1).internalAddr())) flood.push_back(std::move(c));
  }
  ASSERT_GT(flood.size(), 4100u);
  // The rest are closed at their accept (a stranger held a place for 10 s
  // before, and 4,096 of them could).
  size_t open = stillOpen(flood);
  for (int i = 0; i < 80 && open > 64; ++i) {
    std::this_thread::sleep_for(100ms);
    open = stillOpen(flood);
  }
  EXPECT_LE(open, 64u);
  auto host = ScriptedHost::connect(node(0).addr());
  ASSERT_EQ(host.registered.value("type", ""), "registered");
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(node(1).addr(), host.id()); });
  auto dial = host.nextDial();
  ASSERT_TRUE(dial.has_value());
  // Carried from node 2 to the viewer's node 1 over the flooded port.
  auto data = openData(node(2).addr(), dial->value("token", ""));
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer && data);
  ASSERT_TRUE(writeJson(*viewer, {{"type", "hi"}}));
  EXPECT_TRUE(readJson(*data).has_value());
  // Every stranger is let go.
  for (int i = 0; i < 300 && (open = stillOpen(flood)) > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(open, 0u);
}

// A data connection with a token no node has announced is refused where it
// lands: no node-to-node stream is opened for it.
TEST_F(RelayCluster, InventedTokensOpenNoNodeStream) {
  for (const char* token : {"node-b.0123456789abcdef0123456789abcdef0123456789abcdef", "node-c.x"}) {
    auto data = openData(node(0).addr(), token);
    ASSERT_TRUE(data);
    EXPECT_TRUE(closedByPeer(*data)) << token;
  }
  EXPECT_NE(node(0).relay().metrics().find("vormel_relay_refusals_total{reason=\"unknown_token\"} 2\n"), std::string::npos);
  for (size_t i : {1, 2}) {
    EXPECT_NE(node(i).relay().metrics().find("vormel_relay_refusals_total{reason=\"unknown_token\"} 0\n"), std::string::npos)
        << node(i).relay().metrics();
  }
}

// A viewer waiting for a host whose node dies is closed at once, not when
// its token runs out 30 s later.
TEST_F(RelayCluster, AViewerWaitingOnANodeThatDiesIsClosedAtOnce) {
  auto host = ScriptedHost::connect(node(0).addr());
  ASSERT_EQ(host.registered.value("type", ""), "registered");
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(node(1).addr(), host.id()); });
  ASSERT_TRUE(host.nextDial().has_value());  // and never answered
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer);
  node(0).stop();
  EXPECT_TRUE(closedByPeer(*viewer, 10s));
  EXPECT_NE(node(1).relay().metrics().find("vormel_relay_refusals_total{reason=\"host_offline\"} 1\n"), std::string::npos)
      << node(1).relay().metrics();
}

// A Redis command as anyone who reaches Redis could send it.
std::string redisCli(const std::string& redisAddr, std::vector<std::string> args) {
  std::vector<std::string> argv = {"redis-cli", "-p", redisAddr.substr(redisAddr.rfind(':') + 1)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runCommand(argv, [] { return false; });
  return r ? r->out : "";
}

// What a node seals with the secret, as a value or a message: "<value> <HMAC>".
std::string sealed(std::string_view context, const std::string& value) {
  const std::string text = "vormel relay redis " + std::string(context) + "\n" + value;
  auto mac = crypto::hmacSha256(crypto::bytesOf(std::string(kSecret)), crypto::bytesOf(text));
  std::string out = value + " ";
  for (uint8_t b : *mac) out += fmt::format("{:02x}", b);
  return out;
}

int64_t unixMs(std::chrono::seconds ago = {}) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() - ago).time_since_epoch())
      .count();
}

// Whoever can write to Redis but does not know the secret cannot steer the
// nodes: a dial published by hand, a stale or replayed sealed one, and a
// host's key moved to another node are all ignored.
TEST_F(RelayCluster, WritesToRedisWithoutTheSecretAreIgnored) {
  auto host = ScriptedHost::connect(node(0).addr());
  ASSERT_EQ(host.registered.value("type", ""), "registered");
  const std::string channel = "vormel:to:node-a";
  auto dialMsg = [&](const std::string& token, int64_t ts) {
    return Json{{"op", "dial"}, {"host", host.id()}, {"stream", "ws"}, {"token", token}, {"from", "6.6.6.6"}, {"ts", ts}}.dump();
  };
  // Unsealed, stale, then a fresh sealed one (which is taken), then that
  // one again.
  redisCli(redis_.address(), {"PUBLISH", channel, dialMsg("node-b.forged", unixMs())});
  redisCli(redis_.address(), {"PUBLISH", channel, sealed(channel, dialMsg("node-b.stale", unixMs(60s)))});
  const std::string fresh = sealed(channel, dialMsg("node-b.fresh", unixMs()));
  redisCli(redis_.address(), {"PUBLISH", channel, fresh});
  redisCli(redis_.address(), {"PUBLISH", channel, fresh});
  auto dial = host.nextDial();
  ASSERT_TRUE(dial.has_value());
  EXPECT_EQ(dial->value("token", ""), "node-b.fresh");
  EXPECT_FALSE(host.nextDial(1s).has_value());
  EXPECT_NE(node(0).relay().metrics().find("vormel_relay_redis_unsealed_total 3\n"), std::string::npos)
      << node(0).relay().metrics();

  // The host's key pointed at another node by hand: nodes do not believe
  // it, and the host is offline to them rather than reachable through a
  // node that knows nothing of it.
  redisCli(redis_.address(), {"SET", "vormel:host:" + host.id(), "node-c", "EX", "60"});
  auto refused = testing::upgradeRefusal(node(1).addr(), "/c/" + host.id() + "/ws");
  EXPECT_EQ(refused.status, 404);
  EXPECT_NE(refused.body.find("host offline"), std::string::npos) << refused.body;
}

// A node's address taken over (a sealed address that now leads elsewhere):
// the listener there gets a node-hello it cannot use and, not knowing the
// secret, cannot answer it, so the data connection is not handed over.
TEST_F(RelayCluster, TheNodeReachedMustProveTheSecretToo) {
  auto host = ScriptedHost::connect(node(0).addr());
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(node(1).addr(), host.id()); });
  auto dial = host.nextDial();
  ASSERT_TRUE(dial.has_value());
  // A stand-in for node-b that answers the way a node does, without the secret.
  auto fake = std::move(*net::HttpServer::listen("127.0.0.1:0"));
  std::promise<Json> gotHello;
  net::Routes routes;
  net::UpgradeRoute n;
  n.handler = [&](std::unique_ptr<net::WebSocketConn> c, const net::RequestInfo&) {
    writeJson(*c, {{"type", "node-challenge"}, {"nonce", std::string(48, 'a')}});
    auto hello = readJson(*c);
    gotHello.set_value(hello ? *hello : Json());
    writeJson(*c, {{"type", "node-welcome"}, {"proof", std::string(64, '0')}});
    (void)closedByPeer(*c);
  };
  routes.upgrades["/n"] = std::move(n);
  std::jthread serving([&](std::stop_token st) { (void)fake->serve(st, routes); });
  const std::string fakeAddr = "127.0.0.1:" + std::to_string(fake->port());
  redisCli(redis_.address(), {"SET", "vormel:node:node-b", sealed("vormel:node:node-b", fakeAddr), "EX", "60"});

  auto data = openData(node(2).addr(), dial->value("token", ""));
  ASSERT_TRUE(data);
  auto hello = gotHello.get_future();
  ASSERT_EQ(hello.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(hello.get().value("type", ""), "node-hello");
  EXPECT_TRUE(closedByPeer(*data));
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer);
  EXPECT_NE(node(2).relay().metrics().find("vormel_relay_refusals_total{reason=\"node_auth\"} 1\n"), std::string::npos)
      << node(2).relay().metrics();
}

TEST_F(RelayCluster, HostOfANodeThatHasGoneIsRefusedAtOnceAndForgottenAfterItsTtl) {
  auto s = nodeSettings(redis_.address());
  // Short enough to wait out, yet long enough for the checks below that need the key still
  // present.
  s.cluster.hostTtl = 2s;
  auto doomed = std::make_unique<Node>("node-d", s);
  auto host = ScriptedHost::connect(doomed->addr());
  ASSERT_EQ(host.registered.value("type", ""), "registered");
  doomed->stop();
  // Within the TTL the key still names the node, but nobody listens on its
  // channel: the dial fails at once, and the viewer is closed well before
  // its token would expire.
  auto link = node(1).relay().registry().find(host.id());
  // Holds only while the key is in Redis, so this part must run within the 2 s TTL after the node
  // stopped.
  ASSERT_NE(link, nullptr);
  // The token is made up. The call is expected to fail before a host could use it.
  auto dialed = link->dial("ws", "node-b.00", "127.0.0.1");
  ASSERT_FALSE(dialed.has_value());
  EXPECT_NE(dialed.error().message().find("node node-d is gone"), std::string::npos) << dialed.error().message();
  // Guards the 20 s wait below: were tokens to expire sooner, the viewer could be closed by expiry
  // and the test would pass without showing that the failed dial closed it.
  static_assert(kDialTokenLifetime > 20s);
  auto viewer = openViewer(node(1).addr(), host.id());
  // A refused upgrade gives a null viewer, which is also a valid outcome; only an open connection
  // has to be closed.
  if (viewer) EXPECT_TRUE(closedByPeer(*viewer, 20s));
  // After the TTL the host is offline everywhere.
  ASSERT_TRUE(waitFor([&] { return node(2).relay().registry().find(host.id()) == nullptr; }, 20s));
  // Asked on a node that never had the host, so the answer comes from the shared registry.
  EXPECT_EQ(testing::upgradeRefusal(node(2).addr(), "/c/" + host.id() + "/ws").body, "host offline\n");
}

TEST_F(RelayCluster, APingRenewsTheRegistrationEvenAfterItLapsed) {
  auto s = nodeSettings(redis_.address());
  s.cluster.hostTtl = 2s;
  // A node of its own with a 2 s TTL; the fixture's nodes keep the default and serve only to look
  // the host up.
  Node short_("node-e", s);
  auto host = ScriptedHost::connect(short_.addr());
  ASSERT_EQ(host.registered.value("type", ""), "registered");
  // Silent past its TTL, the host is offline to other nodes...
  ASSERT_TRUE(waitFor([&] { return node(0).relay().registry().find(host.id()) == nullptr; }, 20s));
  // ...and its next ping, on a channel that is still up, brings it back.
  ASSERT_TRUE(writeJson(*host.ctrl, {{"type", "ping"}}));
  // The lookup goes through node 0, so the renewed entry must have reached Redis and not just the
  // memory of the host's own node.
  EXPECT_TRUE(waitFor([&] { return node(0).relay().registry().find(host.id()) != nullptr; }, 20s));
}

TEST_F(RelayCluster, DrainingRefusesHostsClosesTheirChannelsAndKeepsSessions) {
  auto s = nodeSettings(redis_.address());
  s.limits.drainGrace = 1s;
  // Far longer than the test should take, so that drain() returns because the session ended and
  // not because time ran out.
  s.limits.drainDeadline = 60s;
  Node n("node-f", s);
  auto host = ScriptedHost::connect(n.addr());
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(n.addr(), host.id()); });
  auto dial = host.nextDial();
  ASSERT_TRUE(dial.has_value());
  auto data = openData(n.addr(), dial->value("token", ""));
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer && data);

  // drain() blocks until the sessions are over, so it gets its own thread. Should an assertion end
  // the test early, the jthread asks it to stop and joins it before the node is destroyed.
  std::jthread drainer([&](std::stop_token st) { n.relay().drain(st); });
  // The refusal below is sure only once draining has begun, and the thread may not have got that
  // far yet.
  ASSERT_TRUE(waitFor([&] { return n.relay().draining(); }, 10s));
  EXPECT_EQ(testing::upgradeRefusal(n.addr(), "/host").status, 503);
  // After the grace the host's channel closes, so that it redials elsewhere,
  // where it registers again.
  EXPECT_TRUE(closedByPeer(*host.ctrl, 20s));
  // The same key on another node stands for the host's redial.
  auto again = ScriptedHost::connect(node(0).addr(), host.key);
  EXPECT_EQ(again.registered.value("type", ""), "registered");
  // The paired session goes on through the draining node.
  expectCopiedBothWays(*viewer, *data);
  EXPECT_EQ(n.relay().pairedSessions(), 1u);
  viewer->close();
  // Joined without a stop request, so the drain has to end by itself.
  drainer.join();  // returns once the session has ended
  EXPECT_EQ(n.relay().pairedSessions(), 0u);
}

TEST_F(RelayCluster, MetricsInThePrometheusTextFormat) {
  auto host = ScriptedHost::connect(node(0).addr());
  auto viewerF = std::async(std::launch::async, [&] { return openViewer(node(1).addr(), host.id()); });
  auto dial = host.nextDial();
  ASSERT_TRUE(dial.has_value());
  auto data = openData(node(0).addr(), dial->value("token", ""));
  auto viewer = viewerF.get();
  ASSERT_TRUE(viewer && data);
  std::vector<uint8_t> payload(1000, 7);
  ASSERT_TRUE(viewer->writeMessage(net::kBinaryMessage, payload).has_value());
  data->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(data->readMessage().has_value());
  (void)testing::upgradeRefusal(node(1).addr(), "/c/notahostid/ws");

  auto reply = testing::httpGet(node(0).internalAddr(), "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.head.find("text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(reply.body.find("# TYPE vormel_relay_registered_hosts gauge\nvormel_relay_registered_hosts 1\n"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("vormel_relay_redis_round_trip_seconds_count "), std::string::npos);
  EXPECT_EQ(reply.body.find("vormel_relay_redis_round_trip_seconds_count 0\n"), std::string::npos);
  const std::string b = testing::httpGet(node(1).internalAddr(), "/metrics").body;
  EXPECT_NE(b.find("vormel_relay_paired_sessions 1\n"), std::string::npos) << b;
  EXPECT_NE(b.find("vormel_relay_forwarded_bytes_total 1000\n"), std::string::npos) << b;
  EXPECT_NE(b.find("vormel_relay_refusals_total{reason=\"not_host_id\"} 1\n"), std::string::npos) << b;
  // Every line is a comment or "name{labels} value".
  std::istringstream lines(b);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
  }
}

TEST(RelayClusterSettings, ParsesTheClusterAndNamesTheBadKey) {
  const std::string base = "[relay]\nplain_http = true\n";
  auto ok = parseSettings(base + "[cluster]\nredis = 10.0.0.2:6379\ninternal_listen = 0.0.0.0:7000\nnode_id = relay-a\n"
                                 "secret = 0123456789abcdef\nhost_ttl_seconds = 90\n[limits]\ndrain_grace_seconds = 5\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->cluster.enabled());
  EXPECT_EQ(ok->cluster.nodeId, "relay-a");
  EXPECT_EQ(ok->cluster.hostTtl, 90s);
  EXPECT_EQ(ok->limits.drainGrace, 5s);
  // Without a [cluster] section the relay runs as a single node.
  EXPECT_FALSE(parseSettings(base)->cluster.enabled());
  // Each text has one thing wrong, and the error must name the key at fault, also when that key is
  // absent: a missing secret, one too short, no internal_listen, a node id with capitals and a
  // space, and a TTL below the minimum.
  const std::pair<std::string, std::string> bad[] = {
      {"redis = r:6379\ninternal_listen = :7000\n", "secret"},
      {"redis = r:6379\ninternal_listen = :7000\nsecret = short\n", "secret"},
      {"redis = r:6379\nsecret = 0123456789abcdef\n", "internal_listen"},
      {"node_id = Relay A\n", "node_id"},
      {"host_ttl_seconds = 10\n", "host_ttl_seconds"},
  };
  for (const auto& [text, key] : bad) {
    auto s = parseSettings(base + "[cluster]\n" + text);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_NE(s.error().message().find(key), std::string::npos) << s.error().message();
  }
}

TEST(RelayTurn, CoturnAcceptsTheIceCredentialsAndNoOthers) {
  // coturn gets the same shared secret as the relay settings below; nothing else ties the two
  // together, as no relay runs in this test.
  testing::TurnServer turn("turn-secret-of-the-test", "vormel.test");
  ASSERT_TRUE(turn.ok()) << turn.log();
  TurnSettings ts;
  ts.urls = {"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"};
  ts.secret = "turn-secret-of-the-test";
  ts.ttl = 600s;
  auto ice = iceFor(ts, "abcdefghijklmnop", std::chrono::system_clock::now());
  ASSERT_TRUE(ice.has_value());
  // Collects the output of each attempt, shown when an expectation fails.
  std::string out;
  EXPECT_TRUE(turn.allocates((*ice)["username"], (*ice)["credential"], &out)) << out;
  // Another secret's credential, and an expired one, are refused.
  auto forged = turnCredential("another-secret", "abcdefghijklmnop", std::chrono::system_clock::now() + 600s);
  // The user name is well formed and still valid for 600 s, so only the secret can make coturn
  // refuse it.
  EXPECT_FALSE(turn.allocates(forged->username, forged->credential, &out)) << out;
  // The right secret with an expiry 60 s in the past, so only the time can be the reason.
  auto expired = turnCredential(ts.secret, "abcdefghijklmnop", std::chrono::system_clock::now() - 60s);
  EXPECT_FALSE(turn.allocates(expired->username, expired->credential, &out)) << out;
}

}  // namespace
}  // namespace vormel::relay
