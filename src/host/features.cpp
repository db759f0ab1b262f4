// The composition of a session: which feature handles which message type,
// and the features' start and stop hooks. This is the one file that knows
// every feature; the session itself knows only the router and the list.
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

namespace vormel::host {
namespace {

// A session as the owner of bulk jobs. Jobs may outlive their session by a
// moment while they stop; their messages are then dropped.
class SessionCtrl final : public CtrlSender {
 public:
  explicit SessionCtrl(const std::shared_ptr<Session>& s) : s_(s) {}
  bool writeJSON(const std::string& encoded) override {
    auto s = s_.lock();
    return s && s->writeText(encoded);
  }

 private:
  std::weak_ptr<Session> s_;
};

using Handler = std::function<void(Session&, Incoming)>;

void addAll(MessageRouter& r, std::string_view feature, RunMode mode, std::initializer_list<std::string_view> types,
            const Handler& h) {
  for (auto t : types) r.add(std::string(t), Route{std::string(feature), mode, h});
}

MessageRouter buildRouter() {
  MessageRouter r;
  // Video: source and preset changes restart capture on the reader, so the
  // next message already sees the new stream.
  addAll(r, "video", RunMode::kInline, {"preset"}, [](Session& s, Incoming m) { s.handlePreset(m.obj); });
  addAll(r, "video", RunMode::kInline, {"switch"}, [](Session& s, Incoming m) { s.handleSwitch(m.obj); });
  addAll(r, "video", RunMode::kInline, {"list"}, [](Session& s, Incoming) { s.sendLists(); });
  addAll(r, "video", RunMode::kInline, {"request-keyframe"}, [](Session& s, Incoming) {
    VLOG("request-keyframe received");
    s.forceKeyNext.store(true);
  });
  addAll(r, "video", RunMode::kInline, {"video-stat"}, [](Session& s, Incoming m) { s.handleVideoStat(m.obj); });
  // Input is injected before the next message is read, so events keep
  // their order.
  addAll(r, "input", RunMode::kInline,
         {"mouse", "mousedelta", "click", "wheel", "key", "text", "input-sync", "ime?"},
         [](Session& s, Incoming m) { handleInputMessage(s, m.type, m.obj); });
  addAll(r, "clipboard", RunMode::kInline,
         {"clipboard-set", "paste", "clipboard-request", "crop-clipboard", "save-clipboard-file"},
         [](Session& s, Incoming m) { handleClipboardMessage(s, m.type, m.obj); });
  // Shells: the four requests that wait for a terminal run on the shell
  // tasks; listing and closing answer at once.
  addAll(r, "shell", RunMode::kTask, {"shell-open", "shell-exec", "shell-read", "shell-input"},
         [](Session& s, Incoming m) { startShellTask(s, m.type, std::move(m.obj)); });
  addAll(r, "shell", RunMode::kInline, {"shell-list", "shell-close", "shell-close-all"},
         [](Session& s, Incoming m) { handleShellInline(s, m.type, m.obj); });
  // Bulk jobs: posted to the job's actor, never waited for.
  addAll(r, "bulk", RunMode::kInline,
         {"job-create", "job-manifest-page", "job-conflict-response", "job-accept", "job-have",
          "job-file-failed", "job-pause", "job-resume", "job-cancel", "job-done", "job-error", "job-scan",
          "job-progress"},
         [](Session& s, Incoming m) { dispatchBulkMessage(s.bulkCtrl, m.type, m.payload); });
  addAll(r, "transfer", RunMode::kInline,
         {"file-exists-response", "upload-done", "drag-cancel", "transfer-progress"},
         [](Session& s, Incoming m) { handleTransferMessage(s, m.type, m.obj); });
  // Upload negotiation asks the local user for a folder: a task.
  addAll(r, "transfer", RunMode::kTask, {"upload-start", "drag-query"},
         [](Session& s, Incoming m) { handleUploadMessage(s, m.type, m.obj); });
  return r;
}

std::vector<SessionFeature> buildFeatures() {
  std::vector<SessionFeature> f;
  f.push_back({"bulk",
               [](const std::shared_ptr<Session>& s) { s->bulkCtrl = std::make_shared<SessionCtrl>(s); },
               [](Session& s) { stopBulkJobsFor(s.bulkCtrl.get()); }});
  f.push_back({"shell",
               [](const std::shared_ptr<Session>& s) {
                 // A pending shell clean-up from an earlier session is called off.
                 s->shells = globalShells();
                 if (s->shells) s->shellGeneration = s->shells->cancelGrace();
               },
               [](Session& s) {
                 // The shells outlive the session for a grace period; a session
                 // replaced by a newer one leaves them to it (armGrace ignores an
                 // older generation).
                 if (s.shells) s.shells->armGrace(kShellGrace, s.shellGeneration);
               }});
  f.push_back({"video",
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
  f.push_back({"clipboard", [](const std::shared_ptr<Session>& s) { startClipboardMonitor(s); },
               // The monitor runs on the feature tasks, joined with them.
               [](Session&) {}});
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

}  // namespace vormel::host
