// Three vormel-relay processes sharing a private redis-server behind a TCP
// load balancer, and two real hosts whose control channels land on
// different nodes: a viewer on every node reaches every host (decoded
// video, a byte-identical bulk push across nodes); a node killed with
// SIGKILL costs its host one redial and cuts no other node's session; a
// drained node hands its host to another node and loses no session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "net/tls.h"
#include "net/websocket.h"
#include "protocol/video_header.h"
#include "support/child_process.h"
#include "support/host_process.h"
#include "support/loopback_source.h"
#include "support/redis_server.h"
#include "support/tcp_balancer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/viewer.h"
#include "unit/video_decode.h"

namespace vormel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HostProcess;
using testing::TestViewer;
using testing::waitFor;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One node: a vormel-relay process with TLS and the cluster settings.
struct RelayNode {
  ChildProcess proc;
  uint16_t port = 0;
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port); }
};

class RelayClusterWithHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.ok()) << redis_.log();
    certs_ = testing::makeTestCerts(tmp_.path());
    ::setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
    std::vector<uint16_t> ports;
    for (const char* id : {"node-a", "node-b", "node-c"}) {
      const fs::path ini = fs::path(tmp_.path()) / (std::string(id) + ".ini");
      std::ofstream(ini) << "[relay]\ncert_file = " << certs_.certFile << "\nkey_file = " << certs_.keyFile
                         << "\nproxy_protocol_from = 127.0.0.3\n[limits]\ndrain_grace_seconds = 1\ndrain_deadline_seconds = 120\n"
                         << "[cluster]\nredis = " << redis_.address() << "\nnode_id = " << id
                         << "\ninternal_listen = 127.0.0.1:0\nsecret = integration-test-cluster-secret\n";
      RelayNode n;
      n.proc = ChildProcess(VORMEL_RELAY_BIN, {"--config", ini.string(), "--listen", "127.0.0.1:0"},
                            tmp_ / (std::string(id) + ".log"));
      std::smatch m;
      ASSERT_TRUE(waitFor([&] {
        const std::string text = n.proc.log();
        if (!std::regex_search(text, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\\n"))) return false;
        n.port = static_cast<uint16_t>(std::stoi(m[1]));
        return true;
      }, 60s)) << n.proc.log();
      ports.push_back(n.port);
      nodes_.push_back(std::move(n));
    }
    // The balancer speaks the PROXY protocol from 127.0.0.3; the tests'
    // direct connections to a node come from 127.0.0.1.
    balancer_ = std::make_unique<testing::TcpBalancer>(ports, 3);
    // One after the other, so that the balancer's turn puts them on
    // different nodes.
    for (int i = 0; i < 2; ++i) {
      hosts_.push_back(startHost());
      ids_.push_back(registeredId(*hosts_.back()));
      ASSERT_FALSE(ids_.back().empty()) << hosts_.back()->logText();
    }
    ASSERT_NE(holder(ids_[0]), holder(ids_[1]));
  }

  std::unique_ptr<HostProcess> startHost() {
    HostProcess::Options o;
    o.password = "pw";
    o.layoutJson = R"({"displays":[{"id":1,"w":320,"h":240}],"windows":[]})";
    o.extraIni = "[cloud]\nuse_cloud = true\nrelay = " + balancer_->address() + "\n";
    o.env = {"SSL_CERT_FILE=" + certs_.caFile};
    return std::make_unique<HostProcess>(o);
  }

  // The host ID of the count-th registration the host logs.
  static std::string registeredId(const HostProcess& host, size_t n = 1) {
    std::string id;
    waitFor([&] {
      const std::string text = host.logText();
      std::regex re("cloud: registered as ([a-z2-7]{16})");
      size_t seen = 0;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        if (++seen == n) id = (*it)[1];
      }
      return !id.empty();
    }, 60s);
    return id;
  }

  // The node holding the host's control channel now (its registrations
  // outnumber its channel ends), or -1.
  int holder(const std::string& id) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const std::string text = nodes_[i].proc.log();
      if (count(text, "host " + id + " registered") > count(text, "host " + id + " control channel ended")) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  std::optional<TestViewer> viewer(size_t node, const std::string& id) {
    auto conn = net::dialWebSocketUrl(nodes_[node].url() + "/c/" + id + "/ws", 20s);
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return std::nullopt;
    }
    return TestViewer(std::move(*conn), "pw");
  }

  // The viewer's session answers: "monitors" to "list", and a frame.
  static bool answers(TestViewer& v) {
    return v.send({{"type", "list"}}) && v.nextJSON("monitors", 60s).has_value() && v.nextFrame(60s).has_value();
  }

  std::string logs() {
    std::string all;
    for (size_t i = 0; i < nodes_.size(); ++i) all += "--- node " + std::to_string(i) + "\n" + nodes_[i].proc.log();
    for (auto& h : hosts_) all += "--- host\n" + h->logText();
    return all;
  }

  testing::TempDir tmp_{"vormel-relay-cluster"};
  testing::RedisServer redis_;
  testing::TestCerts certs_;
  std::vector<RelayNode> nodes_;
  std::unique_ptr<testing::TcpBalancer> balancer_;
  std::vector<std::unique_ptr<HostProcess>> hosts_;
  std::vector<std::string> ids_;
};

TEST_F(RelayClusterWithHosts, EveryNodeReachesEveryHostWithVideoAndBulkAcrossNodes) {
  for (size_t h = 0; h < hosts_.size(); ++h) {
    for (size_t n = 0; n < nodes_.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "host " << h << " via node " << n);
      auto v = viewer(n, ids_[h]);
      ASSERT_TRUE(v && v->connected()) << (v ? v->error : "") << logs();
      ASSERT_TRUE(v->send({{"type", "list"}}));
      auto config = v->nextJSON("config", 60s);
      ASSERT_TRUE(config.has_value()) << v->lastError << logs();
      EXPECT_EQ((*config)["w"], 320);
      if (static_cast<int>(n) == holder(ids_[h])) continue;
      // Through a node that does not hold the control channel: the video
      // decodes as the host encoded it.
      testing::TestDecoder decoder(false);
      int pictures = 0;
      for (int i = 0; i < 4; ++i) {
        auto f = v->nextFrame(60s);
        ASSERT_TRUE(f.has_value()) << logs();
        for (auto& pic : decoder.decode(std::span<const uint8_t>(*f).subspan(protocol::kVideoHeaderSize))) {
          EXPECT_EQ(pic.width, 320);
          EXPECT_EQ(pic.height, 240);
          ++pictures;
        }
      }
      EXPECT_GT(pictures, 0);
      EXPECT_EQ(decoder.errors(), 0);
    }
  }

  // vormel-client pushes a folder over three lanes through a node that does
  // not hold the host's control channel; each lane's data connection lands
  // wherever the balancer sends it.
  const size_t via = (static_cast<size_t>(holder(ids_[0])) + 1) % nodes_.size();
  const fs::path dir = tmp_.path();
  fs::create_directories(dir / "src" / "tree" / "sub");
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  std::ofstream(dir / "src" / "tree" / "sub" / "big.bin", std::ios::binary) << big;
  std::ofstream(dir / "src" / "tree" / "small.txt") << "small";
  fs::create_directories(dir / "dest");
  const std::string cmd = "VORMEL_PW=pw " VORMEL_CLIENT_BIN " --host " + nodes_[via].url() + "/c/" + ids_[0] +
                          " --password-env VORMEL_PW push " + (dir / "src" / "tree").string() + " --dest " +
                          (dir / "dest").string() + " --lanes 3 --chunk-size 262144 </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << logs();
  EXPECT_EQ(readFile(dir / "dest" / "tree" / "sub" / "big.bin"), big);
  EXPECT_EQ(readFile(dir / "dest" / "tree" / "small.txt"), "small");
}

// Through the balancer each viewer keeps its own address, up to the host:
// a stranger's wrong guesses are counted against the stranger, not against
// the balancer the owner comes through too.
TEST_F(RelayClusterWithHosts, TheHostSeesEachViewerThroughTheBalancerByItsOwnAddress) {
  auto through = [&](int last, const std::string& password) {
    auto tcp = testing::tcpFrom(testing::loopbackHost(last), balancer_->address());
    EXPECT_TRUE(tcp);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto ctx = net::clientTlsContext();
    auto tls = net::connectTls(std::move(tcp), *ctx, "127.0.0.1", deadline);
    EXPECT_TRUE(tls) << tls.error().message();
    auto ws = net::upgradeWebSocketClient(std::move(*tls), balancer_->address(), "/c/" + ids_[0] + "/ws", deadline);
    EXPECT_TRUE(ws) << ws.error().message();
    return TestViewer(std::move(*ws), password);
  };
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(through(7, "wrong-" + std::to_string(i)).connected());
  auto owner = through(1, "pw");
  ASSERT_TRUE(owner.connected()) << owner.error;
  const std::string log = hosts_[0]->logText();
  EXPECT_NE(log.find("failed authentication from 127.0.0.7"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed authentication from 127.0.0.3"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed authentication from 127.0.0.1"), std::string::npos) << log;
}

TEST_F(RelayClusterWithHosts, KilledNodeCostsItsHostARedialAndNoOtherSession) {
  const int k = holder(ids_[0]);
  const int other = holder(ids_[1]);
  const size_t third = 3 - static_cast<size_t>(k) - static_cast<size_t>(other);
  // A session of the other host with nothing on the doomed node: viewer on
  // the third node, data connection kept off the doomed one.
  balancer_->setOut(static_cast<size_t>(k), true);
  auto survivor = viewer(third, ids_[1]);
  ASSERT_TRUE(survivor && survivor->connected()) << logs();
  ASSERT_TRUE(answers(*survivor)) << logs();
  balancer_->setOut(static_cast<size_t>(k), false);

  nodes_[static_cast<size_t>(k)].proc.stop(SIGKILL);
  // The host redials after its pause and registers through the balancer on
  // a live node (the dead one refuses the connection and is skipped).
  ASSERT_EQ(registeredId(*hosts_[0], 2), ids_[0]) << logs();
  for (size_t n = 0; n < nodes_.size(); ++n) {
    if (static_cast<int>(n) == k) continue;
    auto v = viewer(n, ids_[0]);
    ASSERT_TRUE(v && v->connected()) << logs();
    EXPECT_TRUE(answers(*v)) << logs();
  }
  EXPECT_TRUE(answers(*survivor)) << logs();
}

TEST_F(RelayClusterWithHosts, DrainedNodeHandsItsHostOnAndLosesNoSession) {
  const size_t k = static_cast<size_t>(holder(ids_[0]));
  auto session = viewer(k, ids_[0]);
  ASSERT_TRUE(session && session->connected()) << logs();
  ASSERT_TRUE(answers(*session));

  ::kill(nodes_[k].proc.pid(), SIGTERM);
  // After the grace period the host's channel closes; its redial finds
  // another node (the draining one refuses it).
  ASSERT_EQ(registeredId(*hosts_[0], 2), ids_[0]) << logs();
  ASSERT_TRUE(waitFor([&] { return holder(ids_[0]) >= 0 && static_cast<size_t>(holder(ids_[0])) != k; }, 30s)) << logs();
  // The session on the draining node goes on...
  EXPECT_TRUE(answers(*session)) << logs();
  EXPECT_TRUE(nodes_[k].proc.alive());
  // ...and the node ends once it has.
  session.reset();
  const int st = nodes_[k].proc.wait(60s);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(nodes_[k].proc.log().find("relay: drained: no sessions left"), std::string::npos) << nodes_[k].proc.log();
  // The host is reachable through the others (a new viewer takes over the
  // host's one live session, so only now).
  for (size_t n = 0; n < nodes_.size(); ++n) {
    if (n == k) continue;
    auto v = viewer(n, ids_[0]);
    ASSERT_TRUE(v && v->connected()) << logs();
    EXPECT_TRUE(answers(*v)) << logs();
  }
}

}  // namespace
}  // namespace vormel
