#include "host/video/watch.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/task.h"
#include "host/context.h"
#include "host/listener.h"
#include "host/session.h"
#include "host/video/screen.h"
#include "host/viewer_auth.h"
#include "net/websocket.h"
#include "protocol/secure_channel.h"
#include "protocol/video_header.h"

namespace vormel::host {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// How often a watcher looks whether the capture or who is live changed.
constexpr milliseconds kWatchPoll{200};
// At most one keyframe request per watcher in this time.
constexpr milliseconds kWatcherKeyInterval{1000};
// The agent notices the live viewer gets, at most one per this time.
constexpr milliseconds kAgentNoticeInterval{1000};

// Who is live while `running` is the capture that runs (null: none).
std::string whoIsLive(const std::shared_ptr<capture::Pipeline>& running) {
  if (currentSession()) return "viewer";
  if (running && running->yields()) return "agent";
  return "none";
}

// Follows the running capture until stop: the pictures of each capture from
// a keyframe on, with a config before them, and who is live.
void watchLoop(Session& s, std::stop_token stop) {
  capture::Capture& cap = *s.host().desktop.capture;
  std::shared_ptr<capture::Pipeline> pipe;
  std::shared_ptr<capture::FrameQueue> q;
  uint64_t dropped = 0;
  bool needKey = true;
  auto lastKeyAsk = SteadyClock::time_point{};
  uint32_t seq = 0;
  std::string live;
  int watchers = -1;
  bool behind = false;  // said once for each time it falls behind
  auto askKey = [&] {
    const auto now = SteadyClock::now();
    if (now - lastKeyAsk < kWatcherKeyInterval) return;
    lastKeyAsk = now;
    pipe->requestKeyframe();
  };
  while (!stop.stop_requested() && !s.writeClosed()) {
    auto cur = cap.pipelines().snapshot();
    if (cur && cur->closed()) cur.reset();
    // Said before the pictures of the capture it names.
    const std::string nowLive = whoIsLive(cur);
    const int nowWatchers = s.host().watchers->load();
    if (nowLive != live || nowWatchers != watchers) {
      live = nowLive;
      watchers = nowWatchers;
      s.writeJSON({{"type", "watching"}, {"live", live}, {"watchers", watchers}});
    }
    if (cur != pipe) {
      pipe = cur;
      q = pipe ? pipe->watch(kWatcherQueueFrames) : nullptr;
      dropped = 0;
      needKey = true;
      lastKeyAsk = {};
      if (pipe) askKey();
    }
    if (!q) {
      if (!sleepFor(stop, kWatchPoll)) return;
      continue;
    }
    auto frame = q->pop(stop, SteadyClock::now() + kWatchPoll);
    if (s.watcherWantsKey()) {
      needKey = true;
      askKey();
    }
    if (!frame) continue;  // a closed queue: the next turn finds the next capture
    if (const uint64_t d = q->dropped(); d != dropped) {
      dropped = d;
      needKey = true;
    }
    if (needKey && !frame->isKey) {
      askKey();
      continue;
    }
    if (frame->isKey && needKey) {
      const capture::PipelineTarget t = pipe->target();
      s.writeJSON({{"type", "config"}, {"w", frame->w}, {"h", frame->h}, {"mode", t.window ? "window" : "monitor"},
                   {"id", t.id}, {"codec", pipe->hevc() ? "hevc" : "h264"}, {"watch", true}});
    }
    std::vector<uint8_t> buf(protocol::kVideoHeaderSize + frame->data.size());
    protocol::writeVideoHeader(
        std::span<uint8_t, protocol::kVideoHeaderSize>(buf.data(), protocol::kVideoHeaderSize),
        {.captured = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
         .keyframe = frame->isKey,
         .hevc = pipe->hevc(),
         .payloadLen = static_cast<uint32_t>(frame->data.size()),
         .seq = seq + 1});
    std::memcpy(buf.data() + protocol::kVideoHeaderSize, frame->data.data(), frame->data.size());
    // Never waits: a watcher whose writes fall behind loses this picture and
    // the ones up to the next keyframe.
    if (!s.writeQueues().pushControl({net::kBinaryMessage, std::move(buf)}, SteadyClock::duration::zero())) {
      if (!behind) VLOG("watcher falls behind: its pictures are dropped up to the next keyframe");
      behind = true;
      needKey = true;
      continue;
    }
    behind = false;
    needKey = false;
    ++seq;  // numbered without gaps: the viewer's ordering waits for none
  }
}

// A place among the watchers, given back when it goes.
class WatcherSlot {
 public:
  explicit WatcherSlot(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
  ~WatcherSlot() { n_.fetch_sub(1); }
  WatcherSlot(const WatcherSlot&) = delete;
  WatcherSlot& operator=(const WatcherSlot&) = delete;
  int count() const { return n_.load(); }

 private:
  std::atomic<int>& n_;
};

}  // namespace

void serveWatcher(const HostContext& host, std::unique_ptr<net::MessageConn> connection) {
  std::shared_ptr<Session> s;
  std::jthread writer;
  try {
    net::tuneTCPSocket(*connection);
    auto* ws = dynamic_cast<net::WebSocketConn*>(connection.get());
    const std::string source = authSource(*connection, "");
    auto authed = authenticateViewer(host, std::move(connection), source);
    if (!authed) {
      VLOG("watcher handshake failed: {}", authed.error().message());
      return;
    }
    if (!authed->proven) {
      // Version 1 proves nothing until a frame decrypts, and a watcher sends
      // none: it must speak version 2.
      VLOG("watcher refused: it must prove the password in the handshake (version 2)");
      settleViewerAuth(*authed, false);
      authed->channel->close();
      return;
    }
    if (ws != nullptr) ws->setReadLimit(kSessionReadLimit);
    s = std::make_shared<Session>(host, std::move(authed->channel), false, SessionKind::kWatcher, ws);
    s->markProved();
    WatcherSlot slot(*host.watchers);
    const int most = host.settings.maxWatchers();
    writer = std::jthread(guarded("watcher writer", [s] { s->writeLoop(); }));
    if (slot.count() > most) {
      VLOG("watcher refused: too many watchers (at most {})", most);
      s->writeJSON({{"type", "error"}, {"msg", fmt::format("too many watchers (at most {})", most)}});
      s->writeQueues().pushControl({kCloseAfterJob, {}}, std::chrono::seconds(1));
      if (writer.joinable()) writer.join();
      s->cutOff();
      return;
    }
    VLOG("watcher joined ({} watching)", slot.count());
    s->tasks().start([raw = s.get()](std::stop_token stop) { watchLoop(*raw, stop); });
    s->readLoop();
    VLOG("watcher left");
  } catch (const std::exception& e) {
    VLOG("PANIC in serveWatcher: {}\n{}", e.what(), log::stackTrace());
  }
  if (!s) return;
  s->writeQueues().close();
  s->tasks().stopAndJoin();
  if (writer.joinable()) writer.join();
  s->cutOff();
}

void noteAgentActing(SessionPort& tools) {
  auto& st = tools.state<ScreenState>();
  const int64_t now = SteadyClock::now().time_since_epoch().count();
  int64_t last = st.lastAgentNotice.load();
  if (last != 0 && now - last < std::chrono::duration_cast<SteadyClock::duration>(kAgentNoticeInterval).count()) {
    return;
  }
  if (!st.lastAgentNotice.compare_exchange_strong(last, now)) return;
  if (auto live = currentSession()) live->writeJSON({{"type", "agent"}, {"acting", true}});
}

}  // namespace vormel::host
