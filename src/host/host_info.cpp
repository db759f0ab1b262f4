#include "host/host_info.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "host/context.h"
#include "host/session.h"
#include "host/session_port.h"
#include "host/video/video_stream.h"

namespace vormel::host {

std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

nlohmann::json monitorsMessage(capture::Capture& capture) {
  return monitorsMessage(capture.enumDisplays().value_or(std::vector<capture::Display>{}), std::nullopt);
}

nlohmann::json windowsMessage(capture::Capture& capture) {
  nlohmann::json windows = nlohmann::json::array();
  if (auto list = capture.enumWindows()) {
    for (const auto& w : *list) {
      std::string title = w.app.empty() ? w.title : w.app + " \u2014 " + w.title;
      windows.push_back({{"hwnd", w.id}, {"title", title}, {"w", w.w}, {"h", w.h}, {"x", w.x}, {"y", w.y}});
    }
  }
  return {{"type", "windows"}, {"list", windows}};
}

namespace {

// The lists come from the desktop's capture without starting it: nothing a
// live viewer streams is touched. "viewer" says whether one is connected.
void onDescribe(SessionPort& s, Incoming) {
  capture::Capture& capture = *s.host().desktop.capture;
  s.writeJSON({{"type", "host-info"},
               {"name", machineName()},
               {"viewer", currentSession() != nullptr},
               {"clipboardSync", kClipboardSync},
               {"bulkTransfer", kBulkTransferVersion}});
  s.writeJSON(monitorsMessage(capture));
  s.writeJSON(windowsMessage(capture));
}

constexpr RouteEntry kInfoRoutes[] = {
    {"describe", RunMode::kInline, onDescribe},
};

}  // namespace

std::span<const RouteEntry> infoRoutes() { return kInfoRoutes; }

}  // namespace vormel::host
