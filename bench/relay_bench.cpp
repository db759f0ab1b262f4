// The relay's cost and capacity, printed as figures:
//   1. overhead: a stream of video-sized messages (40 KiB at 30 per second)
//      and a 1 GiB push in 1 MiB messages, direct to a sink and through an
//      in-process relay; throughput ratio and the latency the relay adds per
//      message (round trips compared); then 1 GiB each way through a
//      vormel-relay process and the CPU time it spent per forwarded GB
//      (--overhead runs only this part);
//   2. idle hosts: N registered hosts (100,000, or as many as the open-file
//      limit lets one process hold) held by a vormel-relay process (built
//      beside this program), with its threads and resident memory per host;
//      then 300 connections that prove nothing, from 20 addresses, and the
//      threads they cost;
//   3. paired sessions at 5 Mbit/s each through that process, raised until
//      the p99 latency of a message passes 50 ms.
// Messages are plain WebSocket messages: the viewer's encryption is end to
// end and costs the same with or without the relay, so it is left out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/http.h"
#include "relay/relay.h"
#include "support/loopback_source.h"
#include "support/relay_peer.h"

// Measures what the relay costs by running the same traffic over a direct WebSocket and through a
// relay, then loads a separate relay process with idle hosts and with paired sessions. The direct
// comparison runs wholly in this process, while RelayProc starts the relay binary for the other
// two parts so that its memory can be read apart from the bench's own. A viewer and a host's data
// connection are joined by pairThrough, and the measuring helpers take any two connected ends, so
// direct and relayed runs share the same code. Both ends live in this process, which lets one
// steady clock time a message's whole way.
extern char** environ;

using namespace vormel;
using Clock = std::chrono::steady_clock;
using testing::ScriptedHost;
using namespace std::chrono_literals;

namespace {

const net::EmbeddedFile kNoFiles[] = {{nullptr, nullptr, 0}};

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Takes a copy because it sorts. The index is p times the size, cut to the last element: 300
// samples at .5 give index 150, and p = 1 gives the maximum.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// A viewer connection paired with a scripted host's data connection.
struct Pair {
  std::unique_ptr<net::WebSocketConn> viewer, data;
};

Pair pairThrough(ScriptedHost& host, const std::string& relayAddr) {
  Pair p;
  // The viewer dials on another thread because its arrival is what makes the relay ask the host
  // for a data connection, and this thread has to answer that request. On failure viewer or data
  // stays null, so callers check both.
  auto v = std::async(std::launch::async, [&] {
    auto c = net::dialWebSocket(relayAddr, "/c/" + host.id() + "/ws", 30s, 64 << 20);
    return c ? std::move(*c) : nullptr;
  });
  auto dial = host.nextDial(30s);
  if (dial) p.data = host.openData(dial->value("token", ""));
  p.viewer = v.get();
  if (p.data) p.data->setReadLimit(64 << 20);
  return p;
}

// Sends `count` messages of `size` from `from`, read at `to`; returns MB/s.
double throughput(net::WebSocketConn& from, net::WebSocketConn& to, size_t size, size_t count) {
  std::vector<uint8_t> msg(size, 0x5a);
  auto start = Clock::now();
  // Reading runs beside writing; otherwise the writer would block once the socket buffers filled.
  // The deadline is renewed for each message, so a stalled stream ends the reader after 60 s and
  // join returns.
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
  // The time runs until the reader has finished, so bytes still sitting in buffers after the last
  // write are not credited early.
  return static_cast<double>(size) * count / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

// One-way times of `count` messages of `size` at `perSecond` (send time in
// the first 8 bytes), in milliseconds.
std::vector<double> paced(net::WebSocketConn& from, net::WebSocketConn& to, size_t size, int perSecond, int count) {
  std::vector<double> out;
  std::thread reader([&] {
    for (int i = 0; i < count; ++i) {
      to.setReadDeadline(Clock::now() + 30s);
      auto m = to.readMessage();
      if (!m || m->data.size() < 8) return;
      int64_t sent;
      std::memcpy(&sent, m->data.data(), 8);
      out.push_back((nowNs() - sent) / 1e6);
    }
  });
  std::vector<uint8_t> msg(size, 0x11);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    // The schedule advances by a fixed step (33,333,333 ns at 30 per second) and not from the
    // current time, so one slow write does not lower the overall rate; late messages go out at
    // once until the schedule is met.
    next += std::chrono::nanoseconds(1000000000 / perSecond);
    // Stamped just before the write, so time spent blocked in writeMessage counts as latency.
    int64_t t = nowNs();
    std::memcpy(msg.data(), &t, 8);
    if (!from.writeMessage(net::kBinaryMessage, msg)) break;
  }
  // Only the reader touches out until this join, which is why it needs no lock.
  reader.join();
  return out;
}

// Round trips of small messages (from -> to, echoed back by `to`'s side).
std::vector<double> roundTrips(net::WebSocketConn& a, net::WebSocketConn& b, int count) {
  std::vector<double> out;
  std::vector<uint8_t> msg(64, 1);
  // One thread plays both sides, with a single message in flight, so queueing behind other
  // messages does not enter the times.
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    if (!a.writeMessage(net::kBinaryMessage, msg)) break;
    b.setReadDeadline(Clock::now() + 10s);
    auto m = b.readMessage();
    if (!m || !b.writeMessage(net::kBinaryMessage, m->data)) break;
    a.setReadDeadline(Clock::now() + 10s);
    if (!a.readMessage()) break;
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return out;
}

void overhead() {
  // Direct: a WebSocket server route that hands its connection over.
  auto server = std::move(*net::HttpServer::listen("127.0.0.1:0"));
  std::mutex gotMu;
  std::condition_variable gotCv;
  std::unique_ptr<net::WebSocketConn> served;
  net::Routes routes;
  net::UpgradeRoute direct;
  direct.readLimit = 64 << 20;
  direct.handler = [&](std::unique_ptr<net::WebSocketConn> c, const net::RequestInfo&) {
    net::WebSocketConn* raw = c.get();
    {
      std::lock_guard l(gotMu);
      served = std::move(c);
    }
    gotCv.notify_all();
    // Keep the thread (and so the connection) until the server stops.
    raw->setReadDeadline({});
    std::unique_lock l(gotMu);
    gotCv.wait(l, [&] { return served == nullptr; });
  };
  routes.upgrades["/ws"] = std::move(direct);
  std::jthread st([&](std::stop_token s) { (void)server->serve(s, routes); });
  auto client = std::move(*net::dialWebSocket("127.0.0.1:" + std::to_string(server->port()), "/ws", 10s, 64 << 20));
  {
    std::unique_lock l(gotMu);
    gotCv.wait(l, [&] { return served != nullptr; });
  }
  net::WebSocketConn& directPeer = *served;

  // Relayed: an in-process relay with a scripted host.
  auto settings = *relay::parseSettings("[relay]\nplain_http = true\n[limits]\nmax_message_bytes = 67108864\n");
  relay::Relay rel(settings, std::make_shared<relay::MemoryRegistry>(), kNoFiles, *net::Poller::start(2));
  auto rserver = std::move(*net::HttpServer::listen("127.0.0.1:0"));
  net::Routes rroutes = rel.routes();
  std::jthread rt([&](std::stop_token s) { (void)rserver->serve(s, rroutes); });
  const std::string raddr = "127.0.0.1:" + std::to_string(rserver->port());
  auto host = ScriptedHost::connect(raddr);
  Pair pair = pairThrough(host, raddr);
  if (!pair.viewer || !pair.data) {
    std::printf("overhead: pairing failed\n");
    return;
  }

  const size_t kBulkMsg = 1 << 20, kBulkCount = 1024;  // 1 GiB
  double directBulk = throughput(*client, directPeer, kBulkMsg, kBulkCount);
  double relayBulk = throughput(*pair.viewer, *pair.data, kBulkMsg, kBulkCount);
  std::printf("bulk push 1 GiB in 1 MiB messages: direct %.0f MB/s, through the relay %.0f MB/s, ratio %.2f (goal >= 0.85)\n",
              directBulk, relayBulk, relayBulk / directBulk);

  const size_t kFrame = 40 << 10;
  double directVideo = throughput(directPeer, *client, kFrame, 20000);
  double relayVideo = throughput(*pair.data, *pair.viewer, kFrame, 20000);
  std::printf("video-sized messages (40 KiB) flat out: direct %.0f MB/s, through the relay %.0f MB/s, ratio %.2f\n",
              directVideo, relayVideo, relayVideo / directVideo);

  auto d = paced(directPeer, *client, kFrame, 30, 300);
  auto r = paced(*pair.data, *pair.viewer, kFrame, 30, 300);
  std::printf("video at 30 per second, one-way ms: direct p50 %.3f p99 %.3f; relay p50 %.3f p99 %.3f\n", pct(d, .5),
              pct(d, .99), pct(r, .5), pct(r, .99));
  auto drt = roundTrips(*client, directPeer, 2000);
  auto rrt = roundTrips(*pair.viewer, *pair.data, 2000);
  std::printf("added latency per message (half the round-trip difference): p50 %.3f ms, p99 %.3f ms (goal p99 < 2 ms)\n",
              (pct(rrt, .5) - pct(drt, .5)) / 2, (pct(rrt, .99) - pct(drt, .99)) / 2);

  pair.viewer->close();
  pair.data->close();
  host.ctrl->close();
  client->close();
  {
    std::lock_guard l(gotMu);
    served->close();
    served.reset();
  }
  gotCv.notify_all();
  rel.stop();
}

// A vormel-relay process beside this program.
struct RelayProc {
  pid_t pid = 0;
  std::string addr;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vormel-relay-bench-" + std::to_string(::getpid()));
  explicit RelayProc(const std::string& extra) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "relay.ini") << "[relay]\nplain_http = true\n[limits]\nconnections_per_minute = 1000000\n"
                                        "dials_per_minute = 1000000\n" << extra;
    auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vormel-relay";
    std::string b = bin.string(), cfg = (dir / "relay.ini").string(), log = (dir / "relay.log").string();
    std::vector<std::string> args = {b, "--config", cfg, "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, b.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    std::regex re("listening on (127\\.0\\.0\\.1:\\d+)\\n");
    for (int i = 0; i < 600 && addr.empty() && pid > 0; ++i) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      std::smatch m;
      if (std::regex_search(text, m, re)) addr = m[1];
      else std::this_thread::sleep_for(100ms);
    }
  }
  ~RelayProc() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
    std::filesystem::remove_all(dir);
  }
  long rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
  }
  // CPU seconds (user and system) the process has used so far.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) {
        stime = std::stoull(f);
        break;
      }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  int threads() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return 0;
  }
};

// A WebSocket to addr on path from the loopback address 127.0.0.<last>.
std::unique_ptr<net::WebSocketConn> dialFrom(int last, const std::string& addr, const std::string& path) {
  auto tcp = testing::tcpFrom(testing::loopbackHost(last), addr);
  if (!tcp) return nullptr;
  auto c = net::upgradeWebSocketClient(std::move(tcp), addr, path, Clock::now() + 10s);
  return c ? std::move(*c) : nullptr;
}

// Child mode (--hold-hosts N ADDR): registers up to N hosts, prints how
// many, and holds them until its standard input closes. One process holds
// only so many sockets; the parent runs several.
int holdHosts(int n, const std::string& addr) {
  std::vector<ScriptedHost> hosts;
  hosts.reserve(n);
  int failed = 0;
  for (int i = 0; i < n && failed <= 20; ++i) {
    auto h = ScriptedHost::connect(addr);
    if (h.registered.value("type", "") == "registered") hosts.push_back(std::move(h));
    else ++failed;
  }
  std::printf("registered %zu\n", hosts.size());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Registered idle hosts held by a vormel-relay process, spread over child
// processes; the relay's threads and resident memory per host.
void idleHosts(int target) {
  RelayProc relay("[limits]\nwaiting_viewers_per_host = 16\n");
  if (relay.addr.empty()) {
    std::printf("idle hosts: vormel-relay did not start (is it built beside this program?)\n");
    return;
  }
  std::this_thread::sleep_for(500ms);
  const long base = relay.rssKiB();
  const int baseThreads = relay.threads();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // The relay holds one socket per host under the same limit as ours.
  const int room = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20)) - 200;
  if (target > room) {
    std::printf("idle hosts: %d asked, %d fit under this machine's open-file limit (%ld)\n", target, room,
                static_cast<long>(rl.rlim_cur));
    target = room;
  }
  const int perChild = std::min(target, std::max(1000, room / 2));
  struct Child {
    pid_t pid;
    int in, out;  // our ends: its standard input, its standard output
  };
  std::vector<Child> children;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto start = Clock::now();
  for (int left = target; left > 0; left -= perChild) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) break;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::string n = std::to_string(std::min(left, perChild)), a = relay.addr, flag = "--hold-hosts";
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), flag.data(), n.data(), a.data(), nullptr};
    pid_t pid = 0;
    const bool ok = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (!ok) break;
    children.push_back({pid, toChild[1], fromChild[0]});
  }
  size_t registered = 0;
  for (auto& c : children) {
    char line[64] = {};
    size_t got = 0;
    while (got < sizeof line - 1) {
      ssize_t r = ::read(c.out, line + got, 1);
      if (r <= 0 || line[got] == '\n') break;
      ++got;
    }
    registered += std::strtoul(line + std::strlen("registered "), nullptr, 10);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(1s);
  const long rss = relay.rssKiB();
  const double perHost = registered ? double(rss - base) / registered : 0.0;
  std::printf("idle hosts: %zu of %d registered in %.1f s; relay RSS %ld KiB -> %ld KiB, %.1f KiB per host, "
              "%d threads (%d before the hosts)\n",
              registered, target, secs, base, rss, perHost, relay.threads(), baseThreads);
  std::printf("idle hosts: 100,000 at this rate: %.0f MiB resident, the same threads (goal 100,000 on one node)\n",
              (base + perHost * 100000) / 1024);
  for (auto& c : children) ::close(c.in);
  for (auto& c : children) {
    int st;
    ::waitpid(c.pid, &st, 0);
    ::close(c.out);
  }
}

// Connections that have not proved anything, spread over 20 source
// addresses (15 each, under the relay's 64 per address): hosts that never
// answer the challenge, data connections that never greet, and viewers of a
// host that never answers its dials. What they cost the relay in threads.
void waitingConnections() {
  RelayProc relay("[limits]\nwaiting_viewers_per_host = 1000\n");
  if (relay.addr.empty()) return;
  auto host = ScriptedHost::connect(relay.addr);
  std::this_thread::sleep_for(500ms);
  const int before = relay.threads();
  const long rssBefore = relay.rssKiB();
  std::vector<std::unique_ptr<net::WebSocketConn>> held;
  int opened = 0;
  for (int src = 0; src < 20; ++src) {
    for (int i = 0; i < 15; ++i) {
      const char* path = i < 5 ? "/host" : i < 10 ? "/d" : nullptr;
      auto c = dialFrom(2 + src, relay.addr, path ? path : "/c/" + host.id() + "/ws");
      if (c) {
        held.push_back(std::move(c));
        ++opened;
      }
    }
  }
  std::this_thread::sleep_for(1s);
  const int afterUpgraded = relay.threads();
  std::printf("unauthenticated WebSockets: %d from 20 addresses (hosts without auth, data connections without "
              "hello, viewers waiting): relay threads %d -> %d, RSS %ld KiB -> %ld KiB\n",
              opened, before, afterUpgraded, rssBefore, relay.rssKiB());
  // And as many again that send nothing, or half a request head.
  std::vector<std::unique_ptr<net::TcpStream>> raw;
  const std::string half = "GET / HTTP/1.1\r\nHost: relay\r\n";
  for (int src = 0; src < 20; ++src) {
    for (int i = 0; i < 15; ++i) {
      auto c = testing::tcpFrom(testing::loopbackHost(22 + src), relay.addr);
      if (!c) continue;
      if (i % 2 == 1) {
        std::span<const uint8_t> part[1] = {crypto::bytesOf(half)};
        (void)c->writeAll(part, Clock::now() + 1s);
      }
      raw.push_back(std::move(c));
    }
  }
  std::this_thread::sleep_for(1s);
  std::printf("silent TCP connections: %zu from 20 more addresses (nothing, or half a request head): relay "
              "threads %d -> %d\n",
              raw.size(), afterUpgraded, relay.threads());
}

// A WebSocket to the relay from 127.0.0.2, as a balancer there passes it
// on: with a PROXY protocol header naming the client first when proxied.
std::unique_ptr<net::WebSocketConn> viaBalancer(const std::string& addr, const std::string& path, bool proxied, int client) {
  auto tcp = testing::tcpFrom(testing::loopbackHost(2), addr);
  if (!tcp) return nullptr;
  if (proxied) {
    const std::string header = fmt::format("PROXY TCP4 198.51.{}.{} 10.0.0.1 40000 443\r\n", client / 250 % 250, 1 + client % 250);
    std::span<const uint8_t> part[1] = {crypto::bytesOf(header)};
    if (!tcp->writeAll(part, Clock::now() + 10s)) return nullptr;
  }
  auto c = net::upgradeWebSocketClient(std::move(tcp), addr, path, Clock::now() + 10s, 64 << 20);
  return c ? std::move(*c) : nullptr;
}

// Pairings a second and forwarding through a relay behind a balancer, with
// the PROXY protocol on and off.
// 1 GiB each way through a vormel-relay process in 1 MiB messages, and the
// CPU time that process spent per forwarded GB (its own figure, apart from
// the sender's and the receiver's).
void relayCpu() {
  RelayProc relay("[limits]\nwaiting_viewers_per_host = 16\nmax_message_bytes = 67108864\n");
  if (relay.addr.empty()) {
    std::printf("relay CPU: vormel-relay did not start (is it built beside this program?)\n");
    return;
  }
  auto host = ScriptedHost::connect(relay.addr);
  Pair pair = pairThrough(host, relay.addr);
  if (!pair.viewer || !pair.data) {
    std::printf("relay CPU: pairing failed\n");
    return;
  }
  pair.viewer->setReadLimit(64 << 20);
  const size_t kMsg = 1 << 20, kCount = 1024;
  const double gb = static_cast<double>(kMsg * kCount) / 1e9;
  for (bool up : {true, false}) {
    const double cpu0 = relay.cpuSeconds();
    const double mbps = up ? throughput(*pair.viewer, *pair.data, kMsg, kCount) : throughput(*pair.data, *pair.viewer, kMsg, kCount);
    const double cpu = relay.cpuSeconds() - cpu0;
    std::printf("relay process, 1 GiB %s in 1 MiB messages: %.0f MB/s, relay CPU %.2f s per forwarded GB\n",
                up ? "viewer to host" : "host to viewer", mbps, cpu / gb);
  }
  pair.viewer->close();
  pair.data->close();
  host.ctrl->close();
}

void behindBalancer() {
  for (bool proxied : {false, true}) {
    RelayProc relay(std::string("[relay]\n") + (proxied ? "proxy_protocol_from = 127.0.0.2\n" : "") +
                    "[limits]\nwaiting_viewers_per_host = 1000\nmax_message_bytes = 67108864\n");
    if (relay.addr.empty()) return;
    ScriptedHost host;
    host.relayAddr = relay.addr;
    host.key = *crypto::generateEd25519();
    host.ctrl = viaBalancer(relay.addr, "/host", proxied, 0);
    auto challenge = host.ctrl ? testing::readJson(*host.ctrl) : std::nullopt;
    auto nonce = crypto::base64Decode(challenge ? challenge->value("nonce", "") : std::string());
    if (!challenge || !nonce) {
      std::printf("behind a balancer: the host could not register\n");
      return;
    }
    auto sig = crypto::ed25519Sign(host.key, *nonce);
    auto pub = crypto::ed25519PublicHalf(host.key);
    testing::writeJson(*host.ctrl, testing::Json{{"type", "auth"}, {"pubkey", crypto::base64Encode(pub)}, {"sig", crypto::base64Encode(*sig)}});
    (void)testing::readJson(*host.ctrl);
    const int kPairs = 300;
    std::vector<Pair> pairs;
    const auto start = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      Pair p;
      auto v = std::async(std::launch::async, [&, i] { return viaBalancer(relay.addr, "/c/" + host.id() + "/ws", proxied, 1 + i); });
      auto dial = host.nextDial(30s);
      if (dial) {
        p.data = viaBalancer(relay.addr, "/d", proxied, 100000 + i);
        if (p.data) testing::writeJson(*p.data, testing::Json{{"type", "data-hello"}, {"token", dial->value("token", "")}});
      }
      p.viewer = v.get();
      if (!p.viewer || !p.data) {
        std::printf("behind a balancer: pairing %d failed\n", i + 1);
        return;
      }
      // Paired once the first message crosses.
      std::vector<uint8_t> one(16, 1);
      (void)p.viewer->writeMessage(net::kBinaryMessage, one);
      p.data->setReadLimit(64 << 20);
      p.data->setReadDeadline(Clock::now() + 10s);
      if (!p.data->readMessage()) {
        std::printf("behind a balancer: pair %d did not forward\n", i + 1);
        return;
      }
      pairs.push_back(std::move(p));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double mbps = throughput(*pairs.front().data, *pairs.front().viewer, 1 << 20, 1024);
    std::printf("behind a balancer, PROXY protocol %s: %d pairings in %.2f s (%.0f a second), 1 GiB host to viewer %.0f MB/s\n",
                proxied ? "on" : "off", kPairs, secs, kPairs / secs, mbps);
  }
}

void pairedSessions() {
  RelayProc relay("[limits]\nwaiting_viewers_per_host = 1000\n");
  if (relay.addr.empty()) return;
  // 5 Mbit/s as 30 messages a second of about 20.8 KiB.
  const size_t kMsg = 5'000'000 / 8 / 30;
  std::vector<ScriptedHost> hosts;
  std::vector<Pair> pairs;
  for (int n : {10, 25, 50, 100, 200}) {
    // Pairs from earlier steps are kept, so going from 10 to 25 adds only 15.
    while (static_cast<int>(pairs.size()) < n) {
      hosts.push_back(ScriptedHost::connect(relay.addr));
      Pair p = pairThrough(hosts.back(), relay.addr);
      if (!p.viewer || !p.data) {
        std::printf("paired sessions: pairing %zu failed\n", pairs.size() + 1);
        return;
      }
      pairs.push_back(std::move(p));
    }
    std::vector<std::future<std::vector<double>>> runs;
    for (auto& p : pairs) {
      // Each pair runs on its own thread for about 5 s (150 messages at 30 per second). Capturing
      // p by reference works because pairs does not change until every run has been collected.
      runs.push_back(std::async(std::launch::async, [&p, kMsg] { return paced(*p.data, *p.viewer, kMsg, 30, 150); }));
    }
    std::vector<double> all;
    for (auto& r : runs) {
      auto v = r.get();
      all.insert(all.end(), v.begin(), v.end());
    }
    // Samples of all sessions are pooled, 1500 at 10 sessions, so a few slow sessions can push p99
    // over the limit and end the series.
    const double p99 = pct(all, .99);
    std::printf("paired sessions at 5 Mbit/s: %d at once, one-way p50 %.2f ms p99 %.2f ms (%zu messages), relay RSS %ld KiB\n", n,
                pct(all, .5), p99, all.size(), relay.rssKiB());
    if (p99 > 50) {
      std::printf("paired sessions: p99 passed 50 ms at %d sessions\n", n);
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (argc == 4 && std::string(argv[1]) == "--hold-hosts") return holdHosts(std::atoi(argv[2]), argv[3]);
  if (argc == 2 && std::string(argv[1]) == "--overhead") {
    overhead();
    relayCpu();
    return 0;
  }
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 100000;
  overhead();
  relayCpu();
  idleHosts(hosts);
  waitingConnections();
  behindBalancer();
  pairedSessions();
  return 0;
}
