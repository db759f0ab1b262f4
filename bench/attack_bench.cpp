// A real host (vormel, synthetic back end, built beside this program) under
// the attacks a hostile network makes, with what each achieves printed as
// figures:
//   1. guessing the password from sources rotated across 127.0.0.0/8:
//      wrong guesses answered per second, and how long the owner (who has
//      logged in from 127.0.0.1 before) waits meanwhile;
//   2. four addresses holding 16 idle WebSockets each, then the owner from
//      a fifth address;
//   3. WebSockets that flood pings and never read, before proving the
//      password: how many are still open past the deadline to prove it;
//   4. a viewer with the password sending 60 WebRTC offers at once: the
//      host's threads, UDP sockets and memory before, just after, and 15 s
//      later (when built with WebRTC).
// The relay's floods are relay_bench's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>

#include "net/websocket.h"
#include "protocol/handshake.h"
#include "support/host_process.h"
#include "support/loopback_source.h"
#include "support/viewer.h"
#ifdef VORMEL_HAVE_WEBRTC
#include "support/rtc_peer.h"
#endif

using namespace vormel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "owner-secret-4711";

std::unique_ptr<net::WebSocketConn> wsFrom(uint32_t source, const testing::HostProcess& host) {
  auto tcp = testing::tcpFrom(source, host.addr());
  if (!tcp) return nullptr;
  auto c = net::upgradeWebSocketClient(std::move(tcp), host.addr(), "/ws", Clock::now() + 10s);
  return c ? std::move(*c) : nullptr;
}

uint32_t ip(int a, int b, int c, int d) { return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d); }

enum class Outcome { kLoggedIn, kWrongPassword, kTurnedAway };

Outcome attempt(uint32_t source, const testing::HostProcess& host, const std::string& password) {
  auto ws = wsFrom(source, host);
  if (!ws) return Outcome::kTurnedAway;
  auto ch = protocol::performHandshakeClient(std::move(ws), password);
  if (ch) return Outcome::kLoggedIn;
  return ch.error().is(protocol::kWrongPassword) ? Outcome::kWrongPassword : Outcome::kTurnedAway;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void guessing() {
  testing::HostProcess host({.password = kPassword});
  // The owner has logged in from here before.
  if (attempt(ip(127, 0, 0, 1), host, kPassword) != Outcome::kLoggedIn) {
    std::printf("guessing: the owner could not log in\n");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, turnedAway{0};
  std::vector<std::jthread> attackers;
  const auto start = Clock::now();
  for (int t = 0; t < 24; ++t) {
    attackers.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      while (!stop.load()) {
        const uint32_t source = ip(127, 1 + rng() % 250, rng() % 256, 1 + rng() % 254);
        switch (attempt(source, host, "guess-" + std::to_string(rng()))) {
          case Outcome::kWrongPassword: ++answered; break;
          case Outcome::kTurnedAway: ++turnedAway; break;
          case Outcome::kLoggedIn: break;
        }
      }
    });
  }
  std::vector<double> owner;
  int ownerFailed = 0;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(2s);
    const auto t0 = Clock::now();
    if (attempt(ip(127, 0, 0, 1), host, kPassword) == Outcome::kLoggedIn) owner.push_back(ms(Clock::now() - t0));
    else ++ownerFailed;
  }
  stop = true;
  attackers.clear();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(owner.begin(), owner.end());
  std::printf("rotated-source guessing (24 at once, a new address each time across 127.0.0.0/8): %d wrong guesses "
              "answered in %.1f s, %.1f per second (goal about 10), %d turned away\n",
              answered.load(), secs, answered / secs, turnedAway.load());
  std::printf("rotated-source guessing: the owner from a known address logged in %zu of 8 times meanwhile, "
              "median %.0f ms, slowest %.0f ms\n",
              owner.size(), owner.empty() ? 0.0 : owner[owner.size() / 2], owner.empty() ? 0.0 : owner.back());
  (void)ownerFailed;
}

// True when the peer has closed c (without reading what is there).
bool closedByHost(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void idleSockets() {
  testing::HostProcess host({.password = kPassword});
  std::vector<std::unique_ptr<net::WebSocketConn>> idle;
  for (int src = 0; src < 4; ++src) {
    for (int i = 0; i < 16; ++i) {
      if (auto c = wsFrom(ip(127, 0, 1, 10 + src), host)) idle.push_back(std::move(c));
    }
  }
  const auto t0 = Clock::now();
  const Outcome o = attempt(ip(127, 0, 2, 99), host, kPassword);
  const double took = ms(Clock::now() - t0);
  int closed = 0;
  for (auto& c : idle) closed += closedByHost(c->stream().tcpFd());
  std::printf("idle sockets (%zu WebSockets from 4 addresses, 16 each): the owner from a fifth address %s in %.0f ms; "
              "the host closed %d of the idle ones to make room\n",
              idle.size(), o == Outcome::kLoggedIn ? "logged in" : "was refused", took, closed);
}

void pongFloods() {
  testing::HostProcess host({.password = kPassword});
  std::vector<std::unique_ptr<net::WebSocketConn>> floods;
  for (int i = 0; i < 8; ++i) {
    if (auto c = wsFrom(ip(127, 0, 3, 10 + i), host)) floods.push_back(std::move(c));
  }
  const auto upgraded = Clock::now();
  std::vector<std::jthread> pingers;
  for (auto& c : floods) {
    pingers.emplace_back([&c, upgraded] {
      // Pings as fast as the host takes them, for 20 s; nothing is read.
      while (Clock::now() - upgraded < 20s) {
        c->setWriteDeadline(Clock::now() + 1s);
        if (!c->ping()) {
          if (closedByHost(c->stream().tcpFd())) return;
        }
      }
    });
  }
  std::this_thread::sleep_for(15s);
  int open = 0;
  for (auto& c : floods) open += !closedByHost(c->stream().tcpFd());
  std::printf("unread-pong floods: %d of %zu still open 15 s after the upgrade (the password must be proved within 10 s)\n",
              open, floods.size());
  pingers.clear();
}

// Threads, UDP sockets and resident KiB of a process.
struct ProcFigures {
  int threads = 0;
  int udp = 0;
  long rssKiB = 0;
};

ProcFigures figuresOf(pid_t pid) {
  ProcFigures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stol(line.substr(6));
  }
  // Its sockets' inodes, looked up among the UDP sockets.
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream t(table);
    std::string line;
    std::getline(t, line);
    while (std::getline(t, line)) {
      std::istringstream fields(line);
      std::string v, inode;
      for (int i = 0; i < 10 && fields >> v; ++i) inode = v;
      if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) ++f.udp;
    }
  }
  return f;
}

void offerLoop() {
#ifdef VORMEL_HAVE_WEBRTC
  testing::HostProcess host({.password = kPassword});
  testing::TestViewer v(host, kPassword);
  if (!v.connected() || !v.nextJSON("config")) {
    std::printf("offer loop: the viewer could not log in: %s\n", v.error.c_str());
    return;
  }
  std::this_thread::sleep_for(1s);
  const ProcFigures before = figuresOf(host.pid());
  testing::RtcPeer peer;
  peer.createChannel("video");
  const std::string offer = peer.offer();
  if (offer.empty()) {
    std::printf("offer loop: no offer from the local peer\n");
    return;
  }
  // What one transport costs, then 60 offers on top of it.
  v.send({{"type", "rtc-offer"}, {"sdp", offer}});
  if (!v.nextJSON("rtc-answer", 30s)) {
    std::printf("offer loop: the first offer was not answered\n");
    return;
  }
  std::this_thread::sleep_for(3s);
  const ProcFigures one = figuresOf(host.pid());
  for (int i = 0; i < 60; ++i) v.send({{"type", "rtc-offer"}, {"sdp", offer}});
  int answers = 0;
  while (v.nextJSON("rtc-answer", 10s)) ++answers;
  const ProcFigures after = figuresOf(host.pid());
  std::this_thread::sleep_for(15s);
  const ProcFigures later = figuresOf(host.pid());
  std::printf("offer loop: host threads %d, UDP sockets %d, RSS %ld KiB before any offer; %d, %d, %ld KiB with one "
              "transport\n",
              before.threads, before.udp, before.rssKiB, one.threads, one.udp, one.rssKiB);
  std::printf("offer loop (60 rtc-offers at once on top): %d answered; threads %d then %d 15 s later, UDP sockets %d "
              "then %d, RSS %ld then %ld KiB\n",
              answers, after.threads, later.threads, after.udp, later.udp, after.rssKiB, later.rssKiB);
#else
  std::printf("offer loop: built without WebRTC\n");
#endif
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  guessing();
  idleSockets();
  pongFloods();
  offerLoop();
  return 0;
}
