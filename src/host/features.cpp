// The composition of a session: which feature handles which message type,
// which state record each feature keeps in a session, and the features'
// start and stop hooks. This is the one file that knows every feature; the
// session itself knows only the router and the list.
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

using Handler = std::function<void(SessionPort&, Incoming)>;
using SessionHandler = std::function<void(Session&, Incoming)>;

void addAll(MessageRouter& r, std::string_view feature, RunMode mode, std::initializer_list<std::string_view> types,
            const Handler& h) {
  for (auto t : types) r.add(std::string(t), Route{std::string(feature), mode, h, nullptr});
}

// Video routes: they take the Session, whose stream they drive.
void addVideo(MessageRouter& r, std::initializer_list<std::string_view> types, const SessionHandler& h) {
  for (auto t : types) r.add(std::string(t), Route{"video", RunMode::kInline, nullptr, h});
}

MessageRouter buildRouter() {
  MessageRouter r;
  // Video: source and preset changes restart capture on the reader, so the
  // next message already sees the new stream.
  addVideo(r, {"preset"}, [](Session& s, Incoming m) { s.video().setPreset(m.obj); });
  addVideo(r, {"switch"}, [](Session& s, Incoming m) { s.video().switchSource(m.obj); });
  addVideo(r, {"list"}, [](Session& s, Incoming) { s.video().sendLists(); });
  addVideo(r, {"request-keyframe"}, [](Session& s, Incoming) {
    VLOG("request-keyframe received");
    s.video().requestKeyframe();
  });
  addVideo(r, {"video-stat"}, [](Session& s, Incoming m) { s.video().takeViewerStats(m.obj); });
  // An offer waits for ICE gathering: a task. Closing swaps the transport out
  // inline and closes it on a task.
  r.add("rtc-offer", Route{"video", RunMode::kTask, nullptr, [](Session& s, Incoming m) {
                             s.tasks().start([self = s.shared_from_this(), msg = std::move(m.obj)](std::stop_token) {
                               handleRTCOffer(self->video(), msg);
                             });
                           }});
  addVideo(r, {"rtc-close"}, [](Session& s, Incoming) { handleRTCClose(s.video()); });
  // Input is injected before the next message is read, so events keep
  // their order.
  addAll(r, "input", RunMode::kInline,
         {"mouse", "mousedelta", "click", "wheel", "key", "text", "input-sync", "ime?"},
         [](SessionPort& s, Incoming m) { handleInputMessage(s, m.type, m.obj); });
  addAll(r, "clipboard", RunMode::kInline,
         {"clipboard-set", "paste", "clipboard-request", "crop-clipboard", "save-clipboard-file"},
         [](SessionPort& s, Incoming m) { handleClipboardMessage(s, m.type, m.obj); });
  // Shells: the four requests that wait for a terminal run on the session's
  // tasks; listing and closing answer at once.
  addAll(r, "shell", RunMode::kTask, {"shell-open", "shell-exec", "shell-read", "shell-input"},
         [](SessionPort& s, Incoming m) { startShellTask(s, m.type, std::move(m.obj)); });
  addAll(r, "shell", RunMode::kInline, {"shell-list", "shell-close", "shell-close-all"},
         [](SessionPort& s, Incoming m) { handleShellInline(s, m.type, m.obj); });
  // Bulk jobs: posted to the job's actor, never waited for.
  addAll(r, "bulk", RunMode::kInline,
         {"job-create", "job-manifest-page", "job-conflict-response", "job-accept", "job-have",
          "job-file-failed", "job-pause", "job-resume", "job-cancel", "job-done", "job-error", "job-scan",
          "job-progress"},
         [](SessionPort& s, Incoming m) { handleBulkMessage(s, m.type, m.payload); });
  addAll(r, "transfer", RunMode::kInline,
         {"file-exists-response", "upload-done", "drag-cancel", "transfer-progress"},
         [](SessionPort& s, Incoming m) { handleTransferMessage(s, m.type, m.obj); });
  // Upload negotiation asks the local user for a folder: a task.
  addAll(r, "transfer", RunMode::kTask, {"upload-start", "drag-query"},
         [](SessionPort& s, Incoming m) { handleUploadMessage(s, m.type, m.obj); });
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
                 watchDisplays();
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
