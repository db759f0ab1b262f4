// A relay cluster under load, printed as figures: three vormel-relay
// processes (built beside this program) sharing a private redis-server, all
// on loopback.
//   1. N simulated hosts (default 10,000) registered round-robin over the
//      nodes: registration rate, and resident memory per registered host on
//      each node;
//   2. pairing: viewers on random nodes for random hosts whose data
//      connections land on random nodes, several at once; pairings per
//      second and the time from the viewer's connect to the host's first
//      message at the viewer (p50, p99);
//   3. forwarding throughput of 1 MiB messages through a cross-node pair
//      (viewer, control channel and data connection on three nodes) against
//      a same-node pair, in the same run (goal >= 0.7).
//
//   relay_cluster_bench [hosts] [pairings]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "net/websocket.h"
#include "support/child_process.h"
#include "support/redis_server.h"
#include "support/relay_peer.h"
#include "support/temp_dir.h"

using namespace vormel;
using Clock = std::chrono::steady_clock;
using testing::ScriptedHost;
using namespace std::chrono_literals;

namespace {

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

struct Node {
  testing::ChildProcess proc;
  std::string addr;
  long rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(proc.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
  }
};

std::unique_ptr<net::WebSocketConn> dialAt(const std::string& addr, const std::string& path) {
  auto c = net::dialWebSocket(addr, path, 30s, 64 << 20);
  return c ? std::move(*c) : nullptr;
}

struct Pair {
  std::unique_ptr<net::WebSocketConn> viewer, data;
};

// A viewer on viewerAddr for host, the host's data connection to dataAddr;
// the host sends one message first. Returns the pair and the time from the
// viewer's connect to that message at the viewer.
std::pair<Pair, double> pairUp(ScriptedHost& host, const std::string& viewerAddr, const std::string& dataAddr) {
  Pair p;
  const auto start = Clock::now();
  auto v = std::async(std::launch::async, [&] { return dialAt(viewerAddr, "/c/" + host.id() + "/ws"); });
  auto dial = host.nextDial(30s);
  if (dial) {
    p.data = dialAt(dataAddr, "/d");
    // As the real host's session does: its first message follows data-hello
    // at once and must not wait for an ACK.
    if (p.data) net::tuneTCPSocket(*p.data);
    if (p.data && !testing::writeJson(*p.data, {{"type", "data-hello"}, {"token", dial->value("token", "")}})) p.data.reset();
  }
  p.viewer = v.get();
  if (!p.viewer || !p.data) return {std::move(p), -1};
  std::vector<uint8_t> first(64, 1);
  if (!p.data->writeMessage(net::kBinaryMessage, first)) return {std::move(p), -1};
  p.viewer->setReadDeadline(Clock::now() + 30s);
  if (!p.viewer->readMessage()) return {std::move(p), -1};
  return {std::move(p), std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

double throughput(net::WebSocketConn& from, net::WebSocketConn& to, size_t size, size_t count) {
  std::vector<uint8_t> msg(size, 0x5a);
  const auto start = Clock::now();
  std::thread reader([&] {
    for (size_t i = 0; i < count; ++i) {
      to.setReadDeadline(Clock::now() + 60s);
      if (!to.readMessage()) return;
    }
  });
  for (size_t i = 0; i < count; ++i) {
    if (!from.writeMessage(net::kBinaryMessage, msg)) break;
  }
  reader.join();
  return static_cast<double>(size) * count / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const int target = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int pairings = argc > 2 ? std::atoi(argv[2]) : 2000;

  testing::RedisServer redis;
  if (!redis.ok()) {
    std::printf("redis-server did not start:\n%s\n", redis.log().c_str());
    return 1;
  }
  testing::TempDir dir("vormel-relay-cluster-bench");
  const std::string bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vormel-relay").string();
  std::vector<Node> nodes;
  for (const char* id : {"bench-a", "bench-b", "bench-c"}) {
    const std::string ini = dir / (std::string(id) + ".ini");
    std::ofstream(ini) << "[relay]\nplain_http = true\n[limits]\nconnections_per_minute = 1000000\n"
                          "dials_per_minute = 1000000\nwaiting_viewers_per_host = 1000\nmax_message_bytes = 67108864\n"
                          "host_idle_seconds = 3600\n"
                          "[cluster]\nredis = " << redis.address() << "\nnode_id = " << id
                       << "\ninternal_listen = 127.0.0.1:0\nsecret = bench-cluster-secret-0123\n"
                       << "host_ttl_seconds = 3600\n";  // the simulated hosts do not ping
    Node n;
    n.proc = testing::ChildProcess(bin, {"--config", ini, "--listen", "127.0.0.1:0"}, dir / (std::string(id) + ".log"));
    std::smatch m;
    testing::waitFor([&] {
      const std::string text = n.proc.log();
      if (!std::regex_search(text, m, std::regex("listening on (127\\.0\\.0\\.1:\\d+)\\n"))) return false;
      n.addr = m[1];
      return true;
    }, 60s);
    if (n.addr.empty()) {
      std::printf("vormel-relay did not start (is it built beside this program?)\n%s\n", n.proc.log().c_str());
      return 1;
    }
    nodes.push_back(std::move(n));
  }
  std::this_thread::sleep_for(500ms);
  std::vector<long> base;
  for (auto& n : nodes) base.push_back(n.rssKiB());

  // 1. Registered hosts, four registering at once.
  std::vector<ScriptedHost> hosts(static_cast<size_t>(target));
  std::atomic<int> failed{0};
  auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < target; i += 4) {
          auto h = ScriptedHost::connect(nodes[static_cast<size_t>(i) % nodes.size()].addr);
          if (h.registered.value("type", "") != "registered") ++failed;
          hosts[static_cast<size_t>(i)] = std::move(h);
        }
      });
    }
  }
  const double regSecs = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(1s);
  std::printf("hosts: %d registered over %zu nodes in %.1f s (%.0f a second), %d failed\n", target - failed.load(),
              nodes.size(), regSecs, (target - failed.load()) / regSecs, failed.load());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const long rss = nodes[i].rssKiB();
    const double perNode = static_cast<double>(target) / static_cast<double>(nodes.size());
    std::printf("  node %zu: RSS %ld KiB -> %ld KiB, %.1f KiB per registered host\n", i, base[i], rss,
                static_cast<double>(rss - base[i]) / perNode);
  }

  // 2. Pairings, eight at once, each on its own host.
  std::vector<double> latencies;
  std::mutex latMu;
  std::atomic<int> pairFailed{0};
  start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1);
        for (int i = w; i < pairings; i += 8) {
          auto& host = hosts[static_cast<size_t>(i) % hosts.size()];
          if (!host.ctrl) continue;
          auto [p, ms] = pairUp(host, nodes[rng() % nodes.size()].addr, nodes[rng() % nodes.size()].addr);
          if (ms < 0) {
            ++pairFailed;
            continue;
          }
          std::lock_guard lock(latMu);
          latencies.push_back(ms);
        }
      });
    }
  }
  const double pairSecs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("pairing (viewer connects -> first host message), 8 at once, random nodes: %zu in %.1f s, %.0f a second; "
              "p50 %.2f ms, p99 %.2f ms; %d failed\n",
              latencies.size(), pairSecs, latencies.size() / pairSecs, pct(latencies, .5), pct(latencies, .99),
              pairFailed.load());

  // One at a time: the viewer and the data connection on the node of the
  // host's control channel, against both on the two other nodes.
  for (const bool cross : {false, true}) {
    std::vector<double> one;
    for (int i = 0; i < 200; ++i) {
      const size_t h = static_cast<size_t>(i) * 3 + 2;  // registered on node h % 3
      if (h >= hosts.size() || !hosts[h].ctrl) break;
      const size_t home = h % nodes.size();
      const size_t v = cross ? (home + 1) % nodes.size() : home, d = cross ? (home + 2) % nodes.size() : home;
      auto [p, ms] = pairUp(hosts[h], nodes[v].addr, nodes[d].addr);
      if (ms >= 0) one.push_back(ms);
    }
    std::printf("pairing one at a time, %s: %zu, p50 %.2f ms, p99 %.2f ms\n",
                cross ? "viewer, channel and data on three nodes" : "all on one node", one.size(), pct(one, .5),
                pct(one, .99));
  }

  // 3. Cross-node against same-node forwarding, 1 MiB messages both.
  auto same = pairUp(hosts[0], nodes[0].addr, nodes[0].addr).first;      // host 0's channel is on node 0
  auto cross = pairUp(hosts[1], nodes[0].addr, nodes[2].addr).first;     // host 1's on node 1
  if (!same.viewer || !cross.viewer) {
    std::printf("throughput: pairing failed\n");
    return 1;
  }
  const size_t kMsg = 1 << 20, kCount = 512;
  double s1 = throughput(*same.data, *same.viewer, kMsg, kCount);
  double c1 = throughput(*cross.data, *cross.viewer, kMsg, kCount);
  double s2 = throughput(*same.viewer, *same.data, kMsg, kCount);
  double c2 = throughput(*cross.viewer, *cross.data, kMsg, kCount);
  std::printf("forwarding 512 MiB in 1 MiB messages, host -> viewer: same node %.0f MB/s, across nodes %.0f MB/s, ratio %.2f\n",
              s1, c1, c1 / s1);
  std::printf("forwarding 512 MiB in 1 MiB messages, viewer -> host: same node %.0f MB/s, across nodes %.0f MB/s, ratio %.2f "
              "(goal >= 0.7)\n",
              s2, c2, c2 / s2);
  for (auto& h : hosts) {
    if (h.ctrl) h.ctrl->close();
  }
  return 0;
}
