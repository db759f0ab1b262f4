// The Cloud Connect control loop against a relay the test scripts itself
// (plain WebSockets on loopback), with the host's session and transfer
// routes running in process on the synthetic desktop.
#include "host/cloud/cloud_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "host/cloud/identity.h"
#include "host/config.h"
#include "host/session.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "protocol/cloud_id.h"
#include "support/inprocess_host.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "protocol/handshake.h"
#include "protocol/secure_channel.h"

namespace vormel::host {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A WebSocket endpoint on 127.0.0.1 that upgrades any path and hands each
// connection, with its path, to the test.
class ScriptedRelay {
 public:
  struct Incoming {
    std::string path;
    std::unique_ptr<net::WebSocketConn> conn;
  };

  // With tls, connections are accepted over TLS with that server context.
  explicit ScriptedRelay(std::shared_ptr<net::TlsContext> tls = nullptr) : tls_(std::move(tls)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("relay listen failed");
    }
    // The address was bound with port 0, so the system picked a free port; it has to be read back
    // before addr() can name it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and its port is known.
    thread_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  ~ScriptedRelay() {
    // The accept loop polls in 50 ms steps and so notices the stop request soon when idle. The
    // socket is closed only after the join, because the loop uses it until then.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next connection upgraded on path; null when none comes within limit.
  std::unique_ptr<net::WebSocketConn> next(const std::string& path, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    std::unique_ptr<net::WebSocketConn> out;
    // The predicate takes the connection out while the lock is held, so finding and removing it
    // are one step. Connections on other paths stay queued for a later call, which lets a test ask
    // for them in its own order.
    cv_.wait_for(lock, limit, [&] {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->path == path) {
          out = std::move(it->conn);
          queue_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }
  void setTls(std::shared_ptr<net::TlsContext> tls) { tls_.store(std::move(tls)); }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::unique_ptr<net::ByteStream> stream = std::make_unique<net::TcpStream>(c);
      // One deadline covers the TLS handshake, the request and the answer, so a stalled client
      // holds up the loop for about 10 s at most.
      auto deadline = net::ByteStream::Clock::now() + 10s;
      if (auto tls = tls_.load()) {
        auto secured = net::acceptTls(std::move(stream), tls, deadline);
        if (!secured) continue;  // the client refused the certificate
        stream = std::move(*secured);
      }
      std::string head;
      // Read one byte at a time so that nothing past the blank line is consumed; what follows
      // already belongs to the WebSocket stream. The size limit ends the loop for a head that does
      // not finish.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        uint8_t b;
        if (!stream->readSome(&b, 1, deadline)) break;
        head.push_back(static_cast<char>(b));
      }
      // For "GET /host HTTP/1.1" the spaces are at 3 and 9, so the path is the 5 characters from
      // position 4. A head cut short before its key is dropped by the check below.
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      auto keyAt = head.find("Sec-WebSocket-Key: ");
      if (sp1 == std::string::npos || sp2 == std::string::npos || keyAt == std::string::npos) continue;
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its
      // line.
      std::string key = head.substr(keyAt + 19, head.find("\r\n", keyAt) - keyAt - 19);
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + net::webSocketAccept(key) + "\r\n\r\n";
      std::span<const uint8_t> parts[1] = {crypto::bytesOf(resp)};
      if (!stream->writeAll(parts, deadline)) continue;
      auto ws = std::make_unique<net::WebSocketConn>(std::move(stream), net::WebSocketOptions{});
      // Taken only now, so a slow handshake does not block next() or accepted(). The count
      // therefore covers finished upgrades, not every TCP connection.
      std::lock_guard lock(mu_);
      ++accepted_;
      queue_.push_back({path, std::move(ws)});
      cv_.notify_all();
    }
  }

  // Atomic because a test may swap the context while the accept thread runs. The new one applies
  // from the next accepted connection on.
  std::atomic<std::shared_ptr<net::TlsContext>> tls_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Incoming> queue_;  // under mu_
  int accepted_ = 0;            // under mu_
  std::jthread thread_;
};

// Returns nothing because ASSERT_TRUE requires it. A failed write is recorded, but only this
// helper returns early, not the test that called it.
void send(net::WebSocketConn& c, const Json& j) {
  std::string s = j.dump();
  ASSERT_TRUE(c.writeMessage(net::kTextMessage, crypto::bytesOf(s)));
}

// Empty when the connection ended or the limit passed. A message that is not JSON gives a
// discarded value instead of an exception, so callers that care check for an object.
std::optional<Json> read(net::WebSocketConn& c, std::chrono::milliseconds limit = 20s) {
  c.setReadDeadline(net::ByteStream::Clock::now() + limit);
  auto m = c.readMessage();
  if (!m) return std::nullopt;
  return Json::parse(m->data.begin(), m->data.end(), nullptr, false);
}

// A viewer on a connection the relay joined: the handshake, then JSON
// control messages both ways.
class RelayViewer {
 public:
  // A failed handshake leaves ch_ null: connected() then reports false, and sending or reading
  // fails at once instead of waiting.
  RelayViewer(std::unique_ptr<net::MessageConn> conn, const std::string& password) {
    auto ch = protocol::performHandshakeClient(std::move(conn), password);
    if (ch) ch_ = std::move(*ch);
  }
  bool connected() const { return ch_ != nullptr; }
  bool send(const Json& j) {
    std::string s = j.dump();
    return ch_ && ch_->writeMessage(net::kTextMessage, crypto::bytesOf(s)).has_value();
  }
  // The next JSON control message for which pred holds, skipping video.
  std::optional<Json> nextWhere(const std::function<bool(const Json&)>& pred) {
    if (!ch_) return std::nullopt;
    // Set once for the whole search, so skipped messages do not prolong it.
    ch_->setReadDeadline(net::ByteStream::Clock::now() + 20s);
    for (;;) {
      auto m = ch_->readMessage();
      if (!m) return std::nullopt;
      if (m->type != net::kTextMessage) continue;
      auto j = Json::parse(m->data.begin(), m->data.end(), nullptr, false);
      if (j.is_object() && pred(j)) return j;
    }
  }
  std::optional<Json> next(const std::string& type) {
    return nextWhere([&](const Json& j) { return j.value("type", "") == type; });
  }

 private:
  std::unique_ptr<protocol::SecureChannel> ch_;
};

class CloudConnectTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "cloud-pass";

  void SetUp() override {
    options_.timings.redialPause = 50ms;
    options_.timings.dialTimeout = 10s;
    options_.scheme = "ws";
  }
  void TearDown() override {
    if (cc_) cc_->stop();
  }

  // A Cloud Connect with options_, serving what the relay joins with the
  // host's session and transfer routes, as the worker wires it.
  void makeCloud() {
    options_.settings = host_->context().settings;
    cc_ = std::make_shared<CloudConnect>(
        options_, CloudConnect::Handlers{
                      .serveViewer =
                          [this](std::unique_ptr<net::MessageConn> conn, const std::string& from) {
                            serveSession(host_->context(), std::move(conn), true, from);
                          },
                      .serveTransfer =
                          [this](std::unique_ptr<net::MessageConn> conn, const std::string& from) {
                            handleTransferWS(host_->context(), std::move(conn), from);
                          },
                      .cutOffViewer =
                          [] {
                            if (auto s = currentSession(); s && s->cloud()) s->cutOff();
                          },
                  });
  }

  // The in-process host, whose sessions learn the relay's TURN settings
  // from cc_ as the worker's do.
  testing::InProcessHost::Options hostOptions(const std::string& password) {
    return testing::InProcessHost::Options{.password = password,
                                           .relayICE = [this] { return cc_ ? cc_->ice() : nullptr; }};
  }

  void writeSettings(const std::string& password, bool useCloud = true) {
    std::ofstream(host_->context().settings.path(), std::ios::trunc)
        << "[auth]\npassword = " << password << "\n[cloud]\nuse_cloud = " << (useCloud ? "true" : "false")
        << "\nrelay = " << relay_->addr() << "\n";
  }
  void startHost() {
    host_.emplace(hostOptions(kPassword));
    writeSettings(kPassword);
    makeCloud();
    cc_->startIfEnabled();
  }

  // Answers the challenge of the next control connection and registers it;
  // returns the connection, registered, with the auth it sent.
  std::unique_ptr<net::WebSocketConn> registerNext(const Json& registered, Json* auth = nullptr) {
    auto c = relay_->next("/host");
    if (!c) return nullptr;
    send(*c, {{"type", "challenge"}, {"nonce", crypto::base64Encode(crypto::bytesOf("nonce-bytes"))}});
    auto a = read(*c);
    if (!a) return nullptr;
    if (auth != nullptr) *auth = *a;
    // The host has signed in: as the relay does, its channel now counts as
    // authenticated, and the host's pings are answered.
    c->markAuthenticated();
    send(*c, registered);
    return c;
  }

  std::unique_ptr<ScriptedRelay> relay_ = std::make_unique<ScriptedRelay>();
  std::optional<testing::InProcessHost> host_;
  CloudConnect::Options options_;
  std::shared_ptr<CloudConnect> cc_;
};

const Json kIceRegistered = {{"type", "registered"},
                             {"hash", "abcdefghijklmnop"},
                             {"ice",
                              {{"urls", {"turn:turn.example:3478", "turns:turn.example:5349"}},
                               {"username", "1700000000:host"},
                               {"credential", "c2VjcmV0"}}}};

TEST_F(CloudConnectTest, AuthProvesTheIdentityAndRegistrationPublishesIce) {
  startHost();
  auto c = relay_->next("/host");
  ASSERT_TRUE(c);
  std::vector<uint8_t> nonce(48);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i * 13);
  send(*c, {{"type", "challenge"}, {"nonce", crypto::base64Encode(nonce)}});
  auto auth = read(*c);
  ASSERT_TRUE(auth && auth->is_object());
  EXPECT_EQ(auth->value("type", ""), "auth");
  std::string pub = auth->value("pubkey", ""), sig = auth->value("sig", "");
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(sig.size(), 88u);
  auto pubBytes = crypto::base64Decode(pub);
  auto sigBytes = crypto::base64Decode(sig);
  ASSERT_TRUE(pubBytes && sigBytes);
  ASSERT_EQ(pubBytes->size(), 32u);
  EXPECT_TRUE(crypto::ed25519Verify(*pubBytes, nonce, *sigBytes));
  auto id = hostHash(host_->context().settings);
  ASSERT_TRUE(id);
  EXPECT_EQ(protocol::fingerprint(std::span<const uint8_t, 32>(pubBytes->data(), 32)), *id);
  EXPECT_TRUE(host_->waitLog("cloud: enabled — host " + *id + ", relay " + relay_->addr()));

  send(*c, kIceRegistered);
  ASSERT_TRUE(host_->waitLog("cloud: registered as abcdefghijklmnop (TURN ice: 2 urls)"));
  auto ice = cc_->ice();
  ASSERT_TRUE(ice);
  EXPECT_EQ(ice->urls, (std::vector<std::string>{"turn:turn.example:3478", "turns:turn.example:5349"}));
  EXPECT_EQ(ice->username, "1700000000:host");
  EXPECT_EQ(ice->credential, "c2VjcmV0");

  // A second registration without TURN settings clears them.
  c->close();
  ASSERT_TRUE(host_->waitLog("cloud: control channel ended: "));
  auto again = registerNext({{"type", "registered"}, {"hash", "abcdefghijklmnop"}});
  ASSERT_TRUE(again);
  ASSERT_TRUE(host_->waitLog("cloud: registered as abcdefghijklmnop (no TURN ice)"));
  EXPECT_EQ(cc_->ice(), nullptr);
}

TEST_F(CloudConnectTest, ProtocolFaultsEndTheChannelAndTheHostRedials) {
  startHost();
  const std::string goodNonce = crypto::base64Encode(crypto::bytesOf("n"));
  struct Case {
    const char* name;
    Json challenge;            // the first message
    std::optional<Json> reply;  // sent after the auth, when one is read
    std::string ended;         // the end of the channel as logged
  } cases[] = {
      {"wrong first type", {{"type", "hello"}}, std::nullopt,
       "cloud: control channel ended: challenge: unexpected message type \"hello\""},
      {"nonce not Base64", {{"type", "challenge"}, {"nonce", "***"}}, std::nullopt,
       "cloud: control channel ended: challenge nonce: "},
      {"not JSON", "just text", std::nullopt, "cloud: control channel ended: challenge: "},
      {"error instead of registered", {{"type", "challenge"}, {"nonce", goodNonce}},
       Json{{"type", "error"}, {"msg", "bad signature"}},
       "cloud: control channel ended: registered: unexpected message type \"error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logged lines stay from case to case, and one text can match several. The line of "wrong
    // first type" also contains the text expected for "not JSON", so only a count above this one
    // proves a new fault.
    int before = host_->count(c.ended);
    auto conn = relay_->next("/host");
    ASSERT_TRUE(conn);
    // Sent as it is: dump() would put quotes around it and make it valid JSON.
    if (c.challenge.is_string()) {
      std::string t = c.challenge.get<std::string>();
      ASSERT_TRUE(conn->writeMessage(net::kTextMessage, crypto::bytesOf(t)));
    } else {
      send(*conn, c.challenge);
    }
    // The reply has to follow the auth, so the auth is read first and its absence fails the case.
    if (c.reply) {
      ASSERT_TRUE(read(*conn));
      send(*conn, *c.reply);
    }
    ASSERT_TRUE(host_->waitLog(c.ended, 20s, before + 1)) << host_->logText();
  }
  // Each fault was followed by a fresh dial.
  EXPECT_TRUE(relay_->next("/host"));
}

TEST_F(CloudConnectTest, KeepalivePingsAndPongsHoldASilentChannelOpen) {
  options_.timings.pingInterval = 50ms;
  options_.timings.readWait = 2s;
  startHost();
  auto c = registerNext({{"type", "registered"}, {"hash", "h"}});
  ASSERT_TRUE(c);
  // The relay sends nothing; only its pongs to the host's ping frames keep
  // the host's read deadline moving. Reading here answers those pings.
  for (int i = 0; i < 80; ++i) {
    auto m = read(*c, 10s);
    ASSERT_TRUE(m) << "ping " << i;
    ASSERT_EQ(m->value("type", ""), "ping");
  }
  EXPECT_EQ(host_->count("cloud: control channel ended"), 0) << host_->logText();
}

TEST_F(CloudConnectTest, SilentRelayIsDroppedAtTheReadDeadline) {
  options_.timings.readWait = 2s;
  startHost();
  auto c = registerNext({{"type", "registered"}, {"hash", "h"}});
  ASSERT_TRUE(c);
  // Nothing is read here, so no pong answers the host's pings.
  ASSERT_TRUE(host_->waitLog("cloud: control channel ended: "));
  EXPECT_TRUE(relay_->next("/host"));
}

TEST_F(CloudConnectTest, WakeDropsTheLiveChannelAndRedials) {
  startHost();
  auto c = registerNext({{"type", "registered"}, {"hash", "h"}});
  ASSERT_TRUE(c);
  ASSERT_TRUE(host_->waitLog("cloud: registered as h"));
  cc_->wake();
  ASSERT_TRUE(host_->waitLog("cloud: woke from sleep — dropping control channel to redial"));
  ASSERT_TRUE(host_->waitLog("cloud: control channel ended: "));
  EXPECT_TRUE(relay_->next("/host"));
}

TEST_F(CloudConnectTest, DialWsServesARelayViewerThatGetsIceFirst) {
  startHost();
  auto c = registerNext(kIceRegistered);
  ASSERT_TRUE(c);
  ASSERT_TRUE(host_->waitLog("cloud: registered as"));
  // Asks the host to open a second connection, on /d. The token in its first message is what links
  // that connection to this request.
  send(*c, {{"type", "dial"}, {"stream", "ws"}, {"token", "tok-1"}, {"from", "203.0.113.9:4000"}});
  auto d = relay_->next("/d");
  ASSERT_TRUE(d);
  auto hello = read(*d);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (Json{{"type", "data-hello"}, {"token", "tok-1"}}));

  // The test now uses the relay's end of the data connection as the viewer, as if the relay had
  // joined the two. The handshake runs inside that connection with the host's password.
  RelayViewer viewer(std::move(d), kPassword);
  ASSERT_TRUE(viewer.connected());
  // Accepts any control message, so the comparison below also proves that nothing came before the
  // ICE settings.
  auto first = viewer.nextWhere([](const Json&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Json{{"type", "ice"},
                          {"urls", {"turn:turn.example:3478", "turns:turn.example:5349"}},
                          {"username", "1700000000:host"},
                          {"credential", "c2VjcmV0"}}));
  EXPECT_TRUE(viewer.next("config"));
  // The data connection lives on its own: the control channel may drop.
  c->close();
  ASSERT_TRUE(host_->waitLog("cloud: control channel ended: "));
  // Asking for the list after the control channel has gone proves that the session still answers
  // in both directions.
  EXPECT_TRUE(viewer.send({{"type", "list"}}));
  EXPECT_TRUE(viewer.next("monitors"));
}

TEST_F(CloudConnectTest, SilentRelayViewersHoldOnlyAFewPlacesAndTheOldestGoesFirst) {
  startHost();
  auto c = registerNext({{"type", "registered"}, {"hash", "h"}});
  ASSERT_TRUE(c);
  ASSERT_TRUE(host_->waitLog("cloud: registered as h"));
  // Dials whose viewers say nothing fill every place.
  std::map<std::string, std::unique_ptr<net::WebSocketConn>> silent;
  auto dial = [&](const std::string& token) -> std::unique_ptr<net::WebSocketConn> {
    send(*c, {{"type", "dial"}, {"stream", "ws"}, {"token", token}});
    auto d = relay_->next("/d");
    if (!d) return nullptr;
    auto hello = read(*d);
    EXPECT_TRUE(hello && hello->value("token", "") == token);
    return d;
  };
  for (size_t i = 0; i < CloudConnect::kMaxUnprovenDataConns; ++i) {
    const std::string token = "silent-" + std::to_string(i);
    silent[token] = dial(token);
    ASSERT_TRUE(silent[token]) << token;
  }
  EXPECT_EQ(host_->count("cloud: closing the oldest data connection"), 0);
  // A viewer with the password takes the next place and, once proved,
  // leaves it.
  auto d = dial("owner");
  ASSERT_TRUE(d);
  EXPECT_TRUE(host_->waitLog("cloud: closing the oldest data connection whose viewer has not proved the password"));
  {  // Shut down at once, well before the host's own handshake deadline.
    auto& oldest = *silent["silent-0"];
    oldest.setReadDeadline(net::ByteStream::Clock::now() + 5s);
    auto m = oldest.readMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message().find("timeout"), std::string::npos) << m.error().message();
  }
  RelayViewer owner(std::move(d), kPassword);
  ASSERT_TRUE(owner.connected());
  ASSERT_TRUE(owner.next("config"));
  // Proved, the owner holds no place: a full round of silent dials shuts
  // silent ones down (those still waiting), never the owner.
  for (size_t i = 0; i < CloudConnect::kMaxUnprovenDataConns; ++i) {
    silent["late-" + std::to_string(i)] = dial("late-" + std::to_string(i));
  }
  EXPECT_TRUE(host_->waitLog("cloud: closing the oldest data connection", 20s, 2));
  EXPECT_TRUE(owner.send({{"type", "list"}}));
  EXPECT_TRUE(owner.next("monitors"));
}

TEST_F(CloudConnectTest, DialTransferAndUnknownStreams) {
  startHost();
  auto c = registerNext({{"type", "registered"}, {"hash", "h"}});
  ASSERT_TRUE(c);
  ASSERT_TRUE(host_->waitLog("cloud: registered as h"));

  // "transfer": the chunk protocol answers after the handshake.
  send(*c, {{"type", "dial"}, {"stream", "transfer"}, {"token", "tok-t"}});
  auto d = relay_->next("/d");
  ASSERT_TRUE(d);
  auto hello = read(*d);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->value("token", ""), "tok-t");
  // A transfer connection goes through the same password handshake as a viewer before any chunk
  // request is read.
  RelayViewer lane(std::move(d), kPassword);
  ASSERT_TRUE(lane.connected());
  // An unknown session is answered with an error message on the open connection, which shows that
  // the transfer route and not the viewer session is serving it.
  ASSERT_TRUE(lane.send({{"sessionId", "no-such-session"}, {"fileIdx", 0}, {"chunkIdx", 0}, {"direction", "upload"}}));
  auto answer = lane.nextWhere([](const Json& j) { return j.contains("error"); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("error", ""), "session not found");

  // Any other stream: hello, then the connection closes.
  send(*c, {{"type", "dial"}, {"stream", "video"}, {"token", "tok-x"}});
  auto x = relay_->next("/d");
  ASSERT_TRUE(x);
  auto xhello = read(*x);
  ASSERT_TRUE(xhello);
  EXPECT_EQ(xhello->value("token", ""), "tok-x");
  EXPECT_FALSE(read(*x));

  // Other control messages are read and ignored; the channel stays up.
  send(*c, {{"type", "notice"}, {"text", "hi"}});
  send(*c, {{"type", "dial"}, {"stream", "bogus"}, {"token", "tok-y"}});
  // Control messages are handled in order, so this new data connection shows that the host got
  // past the unknown notice and kept reading.
  auto y = relay_->next("/d");
  ASSERT_TRUE(y);
  EXPECT_EQ(host_->count("cloud: control channel ended"), 0);
}

TEST_F(CloudConnectTest, StartsOncePerProcess) {
  startHost();
  cc_->startIfEnabled();
  auto c = registerNext({{"type", "registered"}, {"hash", "h"}});
  ASSERT_TRUE(c);
  ASSERT_TRUE(host_->waitLog("cloud: registered as h"));
  cc_->startIfEnabled();
  EXPECT_EQ(host_->count("cloud: enabled"), 1);
  EXPECT_EQ(relay_->accepted(), 1);
}

TEST_F(CloudConnectTest, SettingsThatKeepItOff) {
  host_.emplace(testing::InProcessHost::Options{.password = ""});
  makeCloud();

  writeSettings("", true);
  cc_->startIfEnabled();
  EXPECT_EQ(host_->count("cloud: disabled — no [auth].password set"), 1);
  EXPECT_FALSE(cc_->started());

  writeSettings("secret", false);
  cc_->startIfEnabled();
  EXPECT_FALSE(cc_->started());
  EXPECT_EQ(host_->count("cloud:"), 1);
  EXPECT_EQ(relay_->accepted(), 0);
}

TEST_F(CloudConnectTest, RelayOverTlsIsCheckedAgainstTheTrustStore) {
  testing::TempDir dir("vormel-cloud-tls");
  std::filesystem::create_directories(dir / "trusted");
  std::filesystem::create_directories(dir / "stranger");
  auto trusted = testing::makeTestCerts(dir / "trusted");
  auto stranger = testing::makeTestCerts(dir / "stranger");
  auto strangerCtx = net::serverTlsContext(stranger.certFile, stranger.keyFile);
  auto trustedCtx = net::serverTlsContext(trusted.certFile, trusted.keyFile);
  ASSERT_TRUE(strangerCtx && trustedCtx);
  // The host trusts the test CA only through the environment, as it would
  // a private CA added to the system store.
  ::setenv("SSL_CERT_FILE", trusted.caFile.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir / "no-such-dir").c_str(), 1);
  struct RestoreEnv {
    ~RestoreEnv() {
      ::unsetenv("SSL_CERT_FILE");
      ::unsetenv("SSL_CERT_DIR");
    }
  } restore;

  relay_ = std::make_unique<ScriptedRelay>(*strangerCtx);
  options_.scheme = "wss";
  startHost();
  ASSERT_TRUE(host_->waitLog("cloud: control channel ended: dial " + relay_->addr())) << host_->logText();

  relay_->setTls(*trustedCtx);
  auto c = registerNext(kIceRegistered);
  ASSERT_TRUE(c);
  ASSERT_TRUE(host_->waitLog("cloud: registered as abcdefghijklmnop (TURN ice: 2 urls)"));
  send(*c, {{"type", "dial"}, {"stream", "none"}, {"token", "tok-tls"}});
  auto d = relay_->next("/d");
  ASSERT_TRUE(d);
  auto hello = read(*d);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->value("token", ""), "tok-tls");
}

}  // namespace
}  // namespace vormel::host
