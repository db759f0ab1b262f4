// The composition of a session: which features handle messages, which
// state record each feature keeps in a session, and the features' start and
// stop hooks. This is the one file that knows every feature; the session
// itself knows only the router and the list.
//
// The router is the one table of message types: each feature hands it the
// list of its types, each with its run mode and handler, kept beside the
// handlers in the feature's own file; the video routes, which take the
// Session, are listed here.
#include "host/features.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "host/bulk/jobs.h"
#include "host/input/clipboard_sync.h"
#include "host/input/input_messages.h"
#include "host/router.h"
#include "host/session.h"
#include "host/shell/shell.h"
#include "host/transfer/transfer.h"
#include "host/transfer/upload_dest.h"
#include "host/video/display_change.h"
#include "host/video/rtc_video.h"

namespace vormel::host {
namespace {

using SessionHandler = std::function<void(Session&, Incoming)>;

// Video routes: the session is the stream, so they take the Session.
void addVideo(MessageRouter& r, std::initializer_list<std::string_view> types, const SessionHandler& h) {
  for (auto t : types) r.add(std::string(t), Route{"video", RunMode::kInline, nullptr, h});
}

MessageRouter buildRouter() {
  MessageRouter r;
  // Video: source and preset changes restart capture on the reader, so the
  // next message already sees the new stream.
  addVideo(r, {"preset"}, [](Session& s, Incoming m) { s.handlePreset(m.obj); });
  addVideo(r, {"switch"}, [](Session& s, Incoming m) { s.handleSwitch(m.obj); });
  addVideo(r, {"list"}, [](Session& s, Incoming) { s.sendLists(); });
  addVideo(r, {"request-keyframe"}, [](Session& s, Incoming) {
    VLOG("request-keyframe received");
    s.forceKeyNext.store(true);
  });
  addVideo(r, {"video-stat"}, [](Session& s, Incoming m) { s.handleVideoStat(m.obj); });
  // An offer waits for ICE gathering: a task. Closing swaps the transport out
  // inline and closes it on a task.
  r.add("rtc-offer", Route{"video", RunMode::kTask, nullptr, [](Session& s, Incoming m) {
                             s.tasks().start([self = s.shared_from_this(), msg = std::move(m.obj)](std::stop_token) {
                               handleRTCOffer(*self, msg);
                             });
                           }});
  addVideo(r, {"rtc-close"}, [](Session& s, Incoming) { handleRTCClose(s); });
  // Every other feature's list, under the feature's name in the list below.
  r.add("input", inputRoutes());
  r.add("clipboard", clipboardRoutes());
  r.add("shell", shellRoutes());
  r.add("bulk", bulkRoutes());
  r.add("transfer", transferRoutes());
  r.add("transfer", uploadRoutes());
  return r;
}

std::vector<SessionFeature> buildFeatures() {
  std::vector<SessionFeature> f;
  f.push_back({"bulk", FeatureStates::make<BulkState>,
               [](const std::shared_ptr<Session>& s) { startBulkFeature(s); },
               [](Session& s) { stopBulkFeature(s); }, nullptr, /*tools=*/true});
  // A tools session leaves the shells' clean-up to the live viewer when
  // there is one; without one it calls a pending clean-up off and arms it
  // again when it ends, as a viewer does.
  f.push_back({"shell", FeatureStates::make<ShellSessionState>,
               [](const std::shared_ptr<Session>& s) {
                 startShellFeature(*s, s->kind() == SessionKind::kViewer || currentSession() == nullptr);
               },
               [](Session& s) { stopShellFeature(s); }, [](Session& s) { shellSessionReplaced(s); },
               /*tools=*/true});
  // Video keeps its state on the Session itself.
  f.push_back({"video", nullptr,
               [](const std::shared_ptr<Session>& s) {
                 watchDisplays();
                 if (auto st = s->startCapture(); !st) {
                   VLOG("initial capture failed: {}", st.error().message());
                   s->sendError(st.error().message());
                 } else {
                   s->sendLists();
                 }
               },
               // The reader has already stopped streaming; stopping again is
               // harmless and covers a fault that skipped it.
               [](Session& s) { s.stopStreaming(); }});
  // Input has state and nothing to start: its messages arrive on the reader
  // and the clipboard monitor pushes its input-source state.
  f.push_back({"input", FeatureStates::make<InputState>, nullptr, nullptr});
  // The monitor runs on the session's tasks, joined with them.
  f.push_back({"clipboard", FeatureStates::make<ClipboardState>,
               [](const std::shared_ptr<Session>& s) { startClipboardMonitor(*s); }, nullptr});
  // Transfers have per-session state only; their sessions live in the
  // process-wide transfer map.
  f.push_back({"transfer", FeatureStates::make<UploadState>, nullptr, nullptr, nullptr, /*tools=*/true});
  return f;
}

}  // namespace

const MessageRouter& sessionRouter() {
  static const MessageRouter router = buildRouter();
  return router;
}

const std::vector<SessionFeature>& sessionFeatures() {
  static const std::vector<SessionFeature> features = buildFeatures();
  return features;
}

const std::vector<FeatureStates::Factory>& sessionStateFactories() {
  static const std::vector<FeatureStates::Factory> factories = [] {
    std::vector<FeatureStates::Factory> out;
    for (const auto& f : sessionFeatures()) {
      if (f.makeState != nullptr) out.push_back(f.makeState);
    }
    return out;
  }();
  return factories;
}

}  // namespace vormel::host
