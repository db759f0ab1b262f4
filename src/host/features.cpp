// The composition of a session: which features handle messages, which
// state record each feature keeps in a session, and the features' start and
// stop hooks. This is the one file that knows every feature; the session
// itself knows only the router and the list.
//
// The router is the one table of message types: each feature hands it the
// list of its types, each with its run mode and handler, kept beside the
// handlers in the feature's own file (the video routes take the session's
// VideoStream).
#include "host/features.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "host/audio/audio_feature.h"
#include "host/bulk/jobs.h"
#include "host/host_info.h"
#include "host/input/clipboard_sync.h"
#include "host/input/input_messages.h"
#include "host/router.h"
#include "host/session.h"
#include "host/shell/shell.h"
#include "host/transfer/folder_list.h"
#include "host/transfer/transfer.h"
#include "host/transfer/upload_dest.h"
#include "host/video/display_change.h"
#include "host/video/screen.h"
#include "host/video/rtc_video.h"

namespace vormel::host {
namespace {

MessageRouter buildRouter() {
  MessageRouter r;
  // Every feature's list, under the feature's name in the list below.
  r.add("video", videoRoutes());
  r.add("input", inputRoutes());
  r.add("screen", screenRoutes());
  r.add("clipboard", clipboardRoutes());
  r.add("shell", shellRoutes());
  r.add("bulk", bulkRoutes());
  r.add("transfer", transferRoutes());
  r.add("transfer", uploadRoutes());
  r.add("transfer", folderRoutes());
  r.add("info", infoRoutes());
  r.add("audio", audioRoutes());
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
  // Video keeps its state in the session's stream.
  f.push_back({"video", nullptr,
               [](const std::shared_ptr<Session>& s) {
                 watchDisplays(s->host());
                 if (auto st = s->video().start(); !st) {
                   VLOG("initial capture failed: {}", st.error().message());
                   s->sendError(st.error().message());
                 } else {
                   s->video().sendLists();
                 }
               },
               // The reader has already stopped streaming; stopping again is
               // harmless and covers a fault that skipped it.
               [](Session& s) { s.video().stop(); }});
  // Input has state and nothing to start: its messages arrive on the reader
  // and the clipboard monitor pushes its input-source state. An agent's tools
  // session points and types too, through its screen's geometry.
  f.push_back({"input", FeatureStates::make<InputState>, nullptr, nullptr, nullptr, /*tools=*/true});
  // Screenshots and waiting for a still screen, for tools sessions (a
  // viewer has its picture stream).
  f.push_back({"screen", FeatureStates::make<ScreenState>, nullptr, [](Session& s) { stopScreenFeature(s); },
               nullptr, /*tools=*/true});
  // The monitor runs on the session's tasks, joined with them; a tools
  // session reads and sets the clipboard when it asks, without one.
  f.push_back({"clipboard", FeatureStates::make<ClipboardState>,
               [](const std::shared_ptr<Session>& s) {
                 if (s->kind() == SessionKind::kViewer) startClipboardMonitor(*s);
               },
               nullptr, nullptr, /*tools=*/true});
  // Transfers have per-session state only; their sessions live in the
  // process-wide transfer map.
  f.push_back({"transfer", FeatureStates::make<UploadState>, nullptr, nullptr, nullptr, /*tools=*/true});
  // Sound: the host's output to a session that asks (a tools session
  // records it too), a live viewer's microphone into the host.
  f.push_back({"audio", FeatureStates::make<AudioState>, [](const std::shared_ptr<Session>& s) { startAudioFeature(s); },
               [](Session& s) { stopAudioFeature(s); }, nullptr, /*tools=*/true});
  // The host's description without a picture: what a tools session asks
  // for instead of taking the live viewer's place.
  f.push_back({"info", nullptr, nullptr, nullptr, nullptr, /*tools=*/true});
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
