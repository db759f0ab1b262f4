// A real vormel-relay with TLS (a test CA made here, trusted by the host
// through SSL_CERT_FILE) and a real host with Cloud Connect on: the host
// registers, viewers reach it by host ID alone with or without the right
// password, a shell command and a bulk push pass through the relay, the host
// comes back after the relay restarts, and a host showing another's key is
// refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "protocol/video_header.h"
#include "support/host_process.h"
#include "support/relay_peer.h"
#ifdef VORMEL_HAVE_WEBRTC
#include "support/rtc_peer.h"
#endif
#include "support/temp_dir.h"
#include "support/turn_server.h"
#include "support/test_certs.h"
#include "support/viewer.h"

extern char** environ;

namespace vormel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostProcess;
using testing::Json;
using testing::TestViewer;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until fn() holds, polling (the processes tell only through logs).
template <class Fn>
bool waitUntil(Fn fn, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (fn()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return fn();
}

// A vormel-relay process with its settings and log in dir.
class RelayProcess {
 public:
  RelayProcess(fs::path dir, const std::string& settings, uint16_t port = 0) : dir_(std::move(dir)) {
    std::ofstream(dir_ / "relay.ini") << settings;
    ++runs_;
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::string log = logPath().string(), cfg = (dir_ / "relay.ini").string();
    std::vector<std::string> args = {VORMEL_RELAY_BIN, "--config", cfg, "--listen", listen};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid_, VORMEL_RELAY_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    std::smatch m;
    waitUntil([&] {
      std::string text = this->log();
      if (!std::regex_search(text, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\\n"))) return false;
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
      return true;
    }, 60s);
  }
  ~RelayProcess() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
  }
  uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "wss://" + hostPort(); }
  fs::path logPath() const { return dir_ / ("relay-" + std::to_string(runs_) + ".log"); }
  std::string log() const { return readFile(logPath()); }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
  static inline int runs_ = 0;
};

class RelayWithHost : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testing::makeTestCerts(dir_.string());
    // This process (viewers, vormel-client) trusts the test CA as the host does.
    ::setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
    relay_ = std::make_unique<RelayProcess>(dir_, relaySettings());
    ASSERT_NE(relay_->port(), 0) << relay_->log();
  }

  std::string relaySettings() const {
    return "[relay]\ncert_file = " + certs_.certFile + "\nkey_file = " + certs_.keyFile + "\n";
  }

  std::unique_ptr<HostProcess> startHost() {
    HostProcess::Options o;
    o.password = "pw";
    o.layoutJson = R"({"displays":[{"id":1,"w":320,"h":240}],"windows":[]})";
    o.extraIni = "[cloud]\nuse_cloud = true\nrelay = " + relay_->hostPort() + "\n";
    o.env = {"SSL_CERT_FILE=" + certs_.caFile};
    return std::make_unique<HostProcess>(o);
  }

  // The host ID the host logs once registered (the count-th registration).
  static std::string registeredId(const HostProcess& host, size_t count = 1) {
    std::string id;
    waitUntil([&] {
      std::string text = host.logText();
      std::regex re("cloud: registered as ([a-z2-7]{16})");
      size_t n = 0;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        if (++n == count) id = (*it)[1];
      }
      return !id.empty();
    }, 60s);
    return id;
  }

  std::optional<TestViewer> viewerOf(const std::string& id, const std::string& password) {
    auto conn = net::dialWebSocketUrl(relay_->url() + "/c/" + id + "/ws", 20s);
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return std::nullopt;
    }
    return TestViewer(std::move(*conn), password);
  }

  testing::TempDir tmp_{"vormel-relay-it"};
  fs::path dir_ = tmp_.path();
  testing::TestCerts certs_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(RelayWithHost, ViewerReachesTheHostByIdOnlyWithTheRightPassword) {
  auto host = startHost();
  const std::string id = registeredId(*host);
  ASSERT_FALSE(id.empty()) << host->logText() << relay_->log();
  EXPECT_NE(relay_->log().find("host " + id + " registered"), std::string::npos);

  auto v = viewerOf(id, "pw");
  ASSERT_TRUE(v && v->connected()) << (v ? v->error : "") << host->logText();
  ASSERT_TRUE(v->send({{"type", "list"}}));
  auto config = v->nextJSON("config", 60s);
  ASSERT_TRUE(config.has_value()) << v->lastError << host->logText();
  EXPECT_EQ((*config)["w"], 320);
  EXPECT_TRUE(v->nextFrame(60s).has_value());

  // The relay never sees the password: a wrong one fails the viewer's own
  // check of the host's handshake reply, end to end.
  auto wrong = viewerOf(id, "not-pw");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(wrong->connected());
  EXPECT_NE(wrong->error.find("wrong password"), std::string::npos) << wrong->error;

  // The browser's page for this host, over the relay's TLS.
  auto page = net::dialWebSocketUrl(relay_->url() + "/c/abcdefghijklmnop/ws", 20s);
  EXPECT_FALSE(page.has_value());  // an unknown host is refused at the upgrade
}

TEST_F(RelayWithHost, ShellCommandAndBulkPushThroughTheRelay) {
  auto host = startHost();
  const std::string id = registeredId(*host);
  ASSERT_FALSE(id.empty()) << host->logText();

  auto v = viewerOf(id, "pw");
  ASSERT_TRUE(v && v->connected());
  ASSERT_TRUE(v->send({{"type", "shell-open"}, {"req", "o"}, {"shell", "/bin/sh"}}));
  auto opened = v->nextJSONWhere([](const Json& j) { return j.value("req", "") == "o"; }, 60s);
  ASSERT_TRUE(opened.has_value()) << host->logText();
  ASSERT_EQ((*opened)["type"], "shell-opened") << *opened;
  Json result;
  for (int i = 0; i < 20; ++i) {
    const std::string req = "x" + std::to_string(i);
    ASSERT_TRUE(v->send({{"type", "shell-exec"}, {"req", req}, {"id", (*opened)["id"]}, {"cmd", "echo relay-$((6*7))"}}));
    auto r = v->nextJSONWhere([&](const Json& j) { return j.value("req", "") == req; }, 60s);
    ASSERT_TRUE(r.has_value());
    result = *r;
    if (!result.value("running", false) && result.value("output", "").find("relay-42") != std::string::npos) break;
  }
  EXPECT_EQ(result["exit"], 0) << result;
  EXPECT_NE(result.value("output", "").find("relay-42\n"), std::string::npos) << result;

  // vormel-client pushes a folder over several lanes, every one through the relay.
  fs::create_directories(dir_ / "src" / "tree" / "sub");
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  std::ofstream(dir_ / "src" / "tree" / "sub" / "big.bin", std::ios::binary) << big;
  std::ofstream(dir_ / "src" / "tree" / "small.txt") << "small";
  fs::create_directories(dir_ / "dest");
  const std::string cmd = "VORMEL_PW=pw " VORMEL_CLIENT_BIN " --host " + relay_->url() + "/c/" + id +
                          " --password-env VORMEL_PW push " + (dir_ / "src" / "tree").string() + " --dest " +
                          (dir_ / "dest").string() + " --lanes 3 --chunk-size 262144 </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << host->logText() << relay_->log();
  EXPECT_EQ(readFile(dir_ / "dest" / "tree" / "sub" / "big.bin"), big);
  EXPECT_EQ(readFile(dir_ / "dest" / "tree" / "small.txt"), "small");
}

TEST_F(RelayWithHost, HostRedialsAfterTheRelayRestarts) {
  auto host = startHost();
  const std::string id = registeredId(*host);
  ASSERT_FALSE(id.empty()) << host->logText();
  const uint16_t port = relay_->port();
  relay_->stop();
  ASSERT_TRUE(host->waitLog("cloud: control channel ended", std::chrono::milliseconds(30000))) << host->logText();
  relay_ = std::make_unique<RelayProcess>(dir_, relaySettings(), port);
  ASSERT_EQ(relay_->port(), port) << relay_->log();
  EXPECT_EQ(registeredId(*host, 2), id) << host->logText();
  auto v = viewerOf(id, "pw");
  ASSERT_TRUE(v && v->connected()) << host->logText() << relay_->log();
  ASSERT_TRUE(v->send({{"type", "list"}}));
  EXPECT_TRUE(v->nextJSON("config", 60s).has_value());
}

TEST_F(RelayWithHost, HostShowingAnotherHostsKeyIsRefused) {
  auto host = startHost();
  const std::string id = registeredId(*host);
  ASSERT_FALSE(id.empty()) << host->logText();
  // The thief knows the host's public key (it is no secret) but not its seed.
  auto seed = crypto::base64Decode(readFile(fs::path(host->configDir()) / "vormel-host.key"));
  ASSERT_TRUE(seed && seed->size() == 32);
  auto real = crypto::ed25519FromSeed(std::span<const uint8_t, 32>(seed->data(), 32));
  crypto::Ed25519PublicKey pub{};
  std::copy_n(crypto::ed25519PublicHalf(*real).begin(), pub.size(), pub.begin());
  auto thief = testing::ScriptedHost::connect(relay_->url(), std::nullopt, pub);
  ASSERT_TRUE(thief.ctrl) << relay_->log();
  EXPECT_EQ(thief.registered.value("type", ""), "error") << thief.registered;
  EXPECT_NE(relay_->log().find("signature does not verify"), std::string::npos);

  // The real host keeps its registration and its viewers.
  auto v = viewerOf(id, "pw");
  ASSERT_TRUE(v && v->connected()) << relay_->log();
}


#ifdef VORMEL_HAVE_WEBRTC

// The first IPv4 address of an interface that is up and not loopback:
// libnice gathers nothing on loopback, so a TURN server there is out of its
// reach. Empty when there is none.
std::string firstOutwardIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    out = text;
  }
  ::freeifaddrs(list);
  return out;
}

std::string uriEscaped(const std::string& s) {
  gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

TEST_F(RelayWithHost, VideoChannelThroughTurnOnly) {
  if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_FAIL() << "coturn is missing (turnserver)";
  const std::string ip = firstOutwardIPv4();
  if (ip.empty()) GTEST_SKIP() << "no IPv4 interface besides loopback (libnice gathers nothing on loopback)";
  testing::TurnServer turn("turn-secret", "vormel.test", ip);
  ASSERT_TRUE(turn.ok()) << turn.log();
  relay_ = std::make_unique<RelayProcess>(
      dir_, relaySettings() + fmt::format("[turn]\nurls = turn:{}:{}?transport=udp\nsecret = turn-secret\n", ip, turn.port()));
  ASSERT_NE(relay_->port(), 0) << relay_->log();
  auto host = startHost();
  const std::string id = registeredId(*host);
  ASSERT_FALSE(id.empty()) << host->logText() << relay_->log();
  EXPECT_TRUE(host->waitLog("(TURN ice: 1 urls)", 1s)) << host->logText();

  auto v = viewerOf(id, "pw");
  ASSERT_TRUE(v && v->connected()) << host->logText();
  ASSERT_TRUE(v->send({{"type", "list"}}));
  // The relay's TURN settings come before anything else.
  auto ice = v->nextJSONWhere([](const Json&) { return true; }, 30s);
  ASSERT_TRUE(ice) << v->lastError;
  ASSERT_EQ(ice->value("type", ""), "ice") << *ice;
  ASSERT_EQ((*ice)["urls"].size(), 1u) << *ice;

  // The viewer offers relay candidates only, through the TURN server with
  // the credentials of "ice": host and viewer meet only inside coturn.
  testing::RtcPeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string url = (*ice)["urls"][0];
  ASSERT_TRUE(peer.addTurnServer("turn://" + uriEscaped((*ice)["username"]) + ":" + uriEscaped((*ice)["credential"]) +
                                 "@" + url.substr(std::string("turn:").size())));
  peer.relayOnly();
  peer.createChannel("video");
  const std::string offer = peer.offer(60s);
  ASSERT_NE(offer.find("typ relay"), std::string::npos) << offer << "\nturn log:\n" << turn.log() << "\nice: " << ice->dump();
  ASSERT_EQ(offer.find("typ host"), std::string::npos) << offer;
  ASSERT_TRUE(v->send({{"type", "rtc-offer"}, {"sdp", offer}}));
  auto answer = v->nextJSON("rtc-answer", 60s);
  ASSERT_TRUE(answer) << host->logText();
  ASSERT_TRUE(peer.applyAnswer((*answer)["sdp"]));
  ASSERT_TRUE(peer.waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN, 60s)) << host->logText() << turn.log();

  // P-frames arrive over the channel (the WebSocket is read alongside, so
  // the host's writer never waits on this test).
  std::atomic<bool> stop{false};
  std::jthread wsReader([&] {
    while (!stop) (void)v->nextFrame(500ms);
  });
  int pFrames = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s; pFrames < 10 && std::chrono::steady_clock::now() < until;) {
    auto m = peer.next(1s);
    if (!m) continue;
    auto h = protocol::parseVideoHeader(m->data);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_FALSE(h->keyframe);
    pFrames += !h->keyframe;
  }
  stop = true;
  wsReader.join();
  EXPECT_GE(pFrames, 10) << host->logText();
  EXPECT_TRUE(host->waitLog("relayed=true", 10s)) << host->logText();
  EXPECT_NE(turn.log().find("ALLOCATE"), std::string::npos) << turn.log();
}

#endif  // VORMEL_HAVE_WEBRTC

}  // namespace
}  // namespace vormel
