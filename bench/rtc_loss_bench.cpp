// Video over a lossy link: the WebSocket alone against P-frames over the
// unreliable data channel. The host (synthetic 1280x720 picture, "speed"
// preset: 30 frames a second) and the viewer run in two network namespaces
// this benchmark makes, joined by a link it emulates itself: every IP packet
// between them crosses a user-space forwarder between two TUN devices that
// delays it by 30 ms and drops 2 % (each direction). Three viewers in turn:
// the WebSocket alone; the channel with a keyframe asked for at every gap;
// the channel with lost pictures asked for again ("frame-nack"). Printed for
// each: frame delay p50/p99 (host framing to the moment a decoder could
// show the picture, in order; same clock), freezes over 200 ms, the ratios.
//
// Needs root (namespaces, TUN). Without arguments it runs the whole
// experiment; `--viewer HOST:PORT ws|rtc-key|rtc SECONDS` is the viewer
// side, run by the benchmark inside the viewer's namespace.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "client/lib/session_client.h"
#include "protocol/secure_channel.h"
#include "protocol/video_header.h"
#ifdef VORMEL_HAVE_WEBRTC
#include "support/rtc_peer.h"
#endif

using namespace vormel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLinkDelay = 30ms;
constexpr double kLinkLoss = 0.02;
constexpr auto kFreeze = 200ms;
constexpr int kSeconds = 60;  // per path; VORMEL_BENCH_SECONDS changes it

// --- the viewer side ----------------------------------------------------------

struct Figures {
  int frames = 0;       // arrived
  int shown = 0;        // decodable in order (complete since a keyframe)
  double p50 = 0, p99 = 0;  // arrival delay of shown frames, ms
  int freezes = 0;      // gaps between shown frames over kFreeze
  double longestMs = 0;
};

// Decides which arriving frames a decoder could show, and when: strictly in
// sequence since the last keyframe, as the browser client does. With
// recovery on (`nack` given), a gap holds the later frames while the missing
// ones are asked for again on the channel (every 120 ms, for at most 3 s);
// otherwise, or when that fails, the held frames are dropped and a keyframe
// is asked for.
class Display {
 public:
  using Nack = std::function<void(const std::vector<uint32_t>&)>;
  Display(std::function<void()> askKeyframe, Nack nack) : askKeyframe_(std::move(askKeyframe)), nack_(std::move(nack)) {}

  void arrive(const protocol::VideoHeader& h) {
    std::lock_guard lock(mu_);
    ++f_.frames;
    if (synced_ && before(h.seq, next_)) return;  // late or twice
    if (h.keyframe) {
      std::erase_if(held_, [&](const auto& e) { return before(e.first, h.seq); });
      next_ = h.seq;
      synced_ = true;
    }
    if (!synced_) return;
    if (h.seq != next_) {
      held_.emplace(h.seq, h.captured);
      if (gapSince_ == Clock::time_point{}) {
        gapSince_ = Clock::now();
        lastNack_ = {};
      }
      askMissing();
      return;
    }
    show(h.captured);
    for (auto it = held_.find(next_); it != held_.end(); it = held_.find(next_)) {
      show(it->second);
      held_.erase(it);
    }
    if (held_.empty()) {
      gapSince_ = {};
    } else {
      // Filled up to a later gap: asked for now, with time of its own.
      gapSince_ = Clock::now();
      lastNack_ = {};
      askMissing();
    }
  }

  // Called every few milliseconds: asks again, and in the end gives up.
  void tick() {
    std::lock_guard lock(mu_);
    if (gapSince_ == Clock::time_point{}) return;
    if (Clock::now() - gapSince_ >= 3s) return giveUp();
    askMissing();
  }

  // Starts the counts afresh (the stream state is kept).
  void reset() {
    std::lock_guard lock(mu_);
    f_ = {};
    delays_.clear();
    lastShown_ = {};
  }

  Figures figures() {
    std::lock_guard lock(mu_);
    Figures f = f_;
    std::sort(delays_.begin(), delays_.end());
    if (!delays_.empty()) {
      f.p50 = delays_[delays_.size() / 2];
      f.p99 = delays_[std::min(delays_.size() - 1, delays_.size() * 99 / 100)];
    }
    return f;
  }

 private:
  static bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

  void show(std::chrono::system_clock::time_point captured) {
    auto mono = Clock::now();
    ++next_;
    ++f_.shown;
    delays_.push_back(std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - captured).count());
    if (lastShown_ != Clock::time_point{}) {
      auto gap = mono - lastShown_;
      if (gap > kFreeze) ++f_.freezes;
      f_.longestMs = std::max(f_.longestMs, std::chrono::duration<double, std::milli>(gap).count());
    }
    lastShown_ = mono;
  }

  void askMissing() {
    if (!nack_) return giveUp();
    auto now = Clock::now();
    if (lastNack_ != Clock::time_point{} && now - lastNack_ < 120ms) return;
    std::vector<uint32_t> seqs;
    uint32_t last = held_.empty() ? next_ : held_.rbegin()->first;
    for (uint32_t s = next_; before(s, last) && seqs.size() < 32; ++s) {
      if (!held_.contains(s)) seqs.push_back(s);
    }
    if (seqs.empty()) return;
    lastNack_ = now;
    nack_(seqs);
  }

  void giveUp() {
    held_.clear();
    synced_ = false;
    gapSince_ = {};
    auto mono = Clock::now();
    if (mono - lastAsk_ > 300ms) {
      lastAsk_ = mono;
      askKeyframe_();
    }
  }

  std::function<void()> askKeyframe_;
  Nack nack_;
  std::mutex mu_;
  Figures f_;
  bool synced_ = false;
  uint32_t next_ = 0;
  std::map<uint32_t, std::chrono::system_clock::time_point> held_;
  Clock::time_point gapSince_, lastNack_;
  std::vector<double> delays_;
  Clock::time_point lastShown_;
  Clock::time_point lastAsk_;
};

int viewerMain(const std::string& addr, const std::string& mode, int seconds) {
  client::DialOptions d;
  d.hostPort = addr;
  d.password = "bench";
  auto ch = client::dialSession(d);
  if (!ch) {
    std::fprintf(stderr, "viewer: %s\n", ch.error().message().c_str());
    return 1;
  }
  auto& conn = **ch;
  std::mutex sendMu;
  auto send = [&](const nlohmann::json& j) {
    std::string s = j.dump();
    std::lock_guard lock(sendMu);
    (void)conn.writeMessage(net::kTextMessage, crypto::bytesOf(s));
  };
  send({{"type", "preset"}, {"preset", "speed"}, {"codecs", {"h264"}}});
#ifdef VORMEL_HAVE_WEBRTC
  std::unique_ptr<testing::RtcPeer> peer;
#endif
  Display::Nack nack;
#ifdef VORMEL_HAVE_WEBRTC
  // "rtc": lost channel pictures are asked for again; "rtc-key": a gap waits
  // for a keyframe, as on the WebSocket.
  if (mode == "rtc") {
    nack = [&](const std::vector<uint32_t>& seqs) {
      (void)peer->sendText("video", nlohmann::json{{"type", "frame-nack"}, {"seqs", seqs}}.dump());
    };
  }
#endif
  Display display([&] { send({{"type", "request-keyframe"}}); }, nack);
  std::atomic<bool> stop{false};
  std::string answer;
  std::mutex answerMu;
  std::condition_variable answerCv;
  std::jthread reader([&] {
    // One deadline for the whole run: the close at its end ends the read.
    conn.setReadDeadline(Clock::now() + std::chrono::seconds(seconds) + 120s);
    while (!stop) {
      auto m = conn.readMessage();
      if (!m) {
        if (!stop) std::fprintf(stderr, "viewer: %s\n", m.error().message().c_str());
        return;
      }
      if (m->type == net::kBinaryMessage) {
        if (auto h = protocol::parseVideoHeader(m->data)) display.arrive(*h);
      } else {
        auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
        if (j.is_object() && j.value("type", "") == "rtc-answer") {
          std::lock_guard lock(answerMu);
          answer = j.value("sdp", "");
          answerCv.notify_all();
        }
      }
    }
  });
#ifdef VORMEL_HAVE_WEBRTC
  std::jthread dcReader, ticker;
  if (mode == "rtc" || mode == "rtc-key") {
    peer = std::make_unique<testing::RtcPeer>();
    peer->createChannel("video");
    send({{"type", "rtc-offer"}, {"sdp", peer->offer()}});
    std::unique_lock lock(answerMu);
    if (!answerCv.wait_for(lock, 60s, [&] { return !answer.empty(); }) || !peer->applyAnswer(answer) ||
        !peer->waitState("video", GST_WEBRTC_DATA_CHANNEL_STATE_OPEN, 60s)) {
      std::fprintf(stderr, "viewer: the data channel did not open\n");
      stop = true;
      return 1;
    }
    dcReader = std::jthread([&] {
      while (!stop) {
        if (auto m = peer->next(500ms)) {
          if (auto h = protocol::parseVideoHeader(m->data)) display.arrive(*h);
        }
      }
    });
    ticker = std::jthread([&] {
      while (!stop) {
        std::this_thread::sleep_for(10ms);
        display.tick();
      }
    });
  }
#else
  if (mode != "ws") {
    std::fprintf(stderr, "viewer: this build has no WebRTC stack\n");
    return 1;
  }
#endif
  // The first seconds settle the preset and the channel; then measure.
  std::this_thread::sleep_for(3s);
  display.reset();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Figures f = display.figures();
  stop = true;
  conn.close();
  std::printf("%d %d %.1f %.1f %d %.0f\n", f.frames, f.shown, f.p50, f.p99, f.freezes, f.longestMs);
  return 0;
}

// --- the experiment -------------------------------------------------------------

int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A TUN device made inside a namespace (the fd keeps working outside it).
int tunIn(const std::string& ns, const char* name) {
  int fd = -1;
  std::thread([&] {
    int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// Copies packets from `from` to `to`, each delayed by kLinkDelay, a kLinkLoss
// share dropped.
void forward(int from, int to, std::atomic<bool>& stop, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> q;
  std::vector<uint8_t> buf(65536);
  while (!stop) {
    auto now = Clock::now();
    while (!q.empty() && q.front().first <= now) {
      (void)!::write(to, q.front().second.data(), q.front().second.size());
      q.pop_front();
    }
    int wait = q.empty() ? 100 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(q.front().first - now).count());
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, std::max(wait, 0)) <= 0) continue;
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) continue;
    if (u(rng) < kLinkLoss) continue;
    q.emplace_back(Clock::now() + kLinkDelay, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int experiment(const char* argv0) {
  if (::geteuid() != 0) {
    std::printf("rtc_loss_bench: skipped (needs root for network namespaces and TUN devices)\n");
    return 0;
  }
  std::string self = std::filesystem::canonical("/proc/self/exe");
  const char* envBin = std::getenv("VORMEL_BIN");
  std::string bin = envBin ? envBin : (std::filesystem::path(self).parent_path() / "vormel").string();
  if (!std::filesystem::exists(bin)) {
    std::printf("rtc_loss_bench: no vormel binary at %s (set VORMEL_BIN)\n", bin.c_str());
    return 1;
  }
  (void)argv0;
  const char* secEnv = std::getenv("VORMEL_BENCH_SECONDS");
  const int seconds = secEnv != nullptr && std::atoi(secEnv) > 0 ? std::atoi(secEnv) : kSeconds;
  const std::string tag = std::to_string(::getpid());
  const std::string nsHost = "vbh" + tag, nsView = "vbv" + tag;
  auto dir = std::filesystem::temp_directory_path() / ("vormel-rtcbench-" + tag);
  std::filesystem::create_directories(dir / "config" / "vormel");
  std::ofstream(dir / "config" / "vormel" / "vormel.ini")
      << "[auth]\npassword = bench\n[network]\nrtc_port = 8081\n[cloud]\nrelay = relay.invalid\n";
  std::ofstream(dir / "layout.json") << R"({"displays":[{"id":1,"w":1280,"h":720}]})";

  int rc = 1;
  std::atomic<bool> stop{false};
  std::jthread up, down;
  pid_t host = 0;
  if (run("ip netns add " + nsHost) != 0 || run("ip netns add " + nsView) != 0) {
    std::printf("rtc_loss_bench: cannot make network namespaces\n");
  } else {
    int th = tunIn(nsHost, "vlink0");
    int tv = tunIn(nsView, "vlink0");
    bool ok = th >= 0 && tv >= 0 &&
              run("ip -n " + nsHost + " link set lo up && ip -n " + nsHost + " addr add 10.77.0.1 peer 10.77.0.2 dev vlink0 && ip -n " +
                  nsHost + " link set vlink0 up") == 0 &&
              run("ip -n " + nsView + " link set lo up && ip -n " + nsView + " addr add 10.77.0.2 peer 10.77.0.1 dev vlink0 && ip -n " +
                  nsView + " link set vlink0 up") == 0;
    if (ok) {
      up = std::jthread([&] { forward(tv, th, stop, 1); });
      down = std::jthread([&] { forward(th, tv, stop, 2); });
      std::string log = (dir / "host.log").string();
      std::string cmd = "exec ip netns exec " + nsHost + " env XDG_CONFIG_HOME=" + (dir / "config").string() +
                        " XDG_STATE_HOME=" + (dir / "state").string() + " XDG_CACHE_HOME=" + (dir / "cache").string() +
                        " VORMEL_SYNTHETIC_LAYOUT=" + (dir / "layout.json").string() + " " + bin +
                        " --addr 10.77.0.1:0 --backend synthetic >" + log + " 2>&1";
      host = ::fork();
      if (host == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        ::_exit(127);
      }
      std::string addr;
      for (int i = 0; i < 600 && addr.empty(); ++i) {
        std::string text = readAll(log);
        if (auto at = text.find("listening on 10.77.0.1:"); at != std::string::npos && text.find('\n', at) != std::string::npos) {
          addr = text.substr(at + 13, text.find('\n', at) - at - 13);
        } else {
          std::this_thread::sleep_for(100ms);
        }
      }
      if (addr.empty()) {
        std::printf("rtc_loss_bench: the host did not start:\n%s\n", readAll(log).c_str());
      } else {
        std::printf("link: %lld ms delay and %.0f%% loss each way (user-space TUN forwarder); %d s per path; 1280x720 at 30 fps\n",
                    static_cast<long long>(kLinkDelay.count()), kLinkLoss * 100, seconds);
        std::printf("%-14s %7s %7s %9s %9s %8s %12s\n", "path", "frames", "shown", "p50 ms", "p99 ms", "freezes", "longest ms");
        double p99[3] = {0, 0, 0};
        int freezes[3] = {0, 0, 0};
        rc = 0;
        const char* modes[] = {"ws", "rtc-key", "rtc"};
        const char* names[] = {"WebSocket", "channel, key", "channel, nack"};
        // VORMEL_BENCH_ONLY=MODE runs one viewer (no ratios).
        const char* only = std::getenv("VORMEL_BENCH_ONLY");
        for (int k = 0; k < 3; ++k) {
          if (only != nullptr && std::string(only) != modes[k]) {
            rc = 1;
            continue;
          }
          std::string out = (dir / (std::string(modes[k]) + ".out")).string();
          int vr = run("ip netns exec " + nsView + " " + self + " --viewer " + addr + " " + modes[k] + " " +
                       std::to_string(seconds) + " >" + out);
          std::istringstream in(readAll(out));
          int frames = 0, shown = 0, fr = 0;
          double p50 = 0, longest = 0;
          if (vr != 0 || !(in >> frames >> shown >> p50 >> p99[k] >> fr >> longest)) {
            std::printf("%-14s failed (status %d)\n", names[k], vr);
            rc = 1;
            continue;
          }
          freezes[k] = fr;
          std::printf("%-14s %7d %7d %9.1f %9.1f %8d %12.0f\n", names[k], frames, shown, p50,
                      p99[k], fr, longest);
        }
        if (rc == 0 && p99[0] > 0) {
          std::printf("p99 channel with keyframe on a gap / WebSocket: %.2f; freezes over 200 ms: %d\n", p99[1] / p99[0],
                      freezes[1]);
          std::printf("p99 channel with nacks / WebSocket: %.2f (goal: at most 0.50); freezes over 200 ms: %d (goal: 0)\n",
                      p99[2] / p99[0], freezes[2]);
        }
        std::string hostLog = readAll(log);
        std::printf("host: %s\n", hostLog.find("RTC: ICE muxed on UDP :8081") != std::string::npos
                                      ? "ICE on the shared UDP port 8081"
                                      : "the shared UDP port was not used");
      }
    }
    stop = true;
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
    if (host > 0) {
      ::kill(host, SIGTERM);
      ::waitpid(host, nullptr, 0);
    }
    if (th >= 0) ::close(th);
    if (tv >= 0) ::close(tv);
  }
  // VORMEL_BENCH_HOST_LOG=PATH keeps the host's log.
  if (const char* keep = std::getenv("VORMEL_BENCH_HOST_LOG")) {
    std::error_code ec;
    std::filesystem::copy_file(dir / "host.log", keep, std::filesystem::copy_options::overwrite_existing, ec);
  }
  run("ip netns del " + nsHost + " 2>/dev/null");
  run("ip netns del " + nsView + " 2>/dev/null");
  std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--viewer") return viewerMain(argv[2], argv[3], std::atoi(argv[4]));
  return experiment(argv[0]);
}
