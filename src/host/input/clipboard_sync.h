// Clipboard sync between the viewer and the desktop's pasteboard.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vormel::host {

class Session;

// Clipboard messages ("clipboard-set", "paste", "clipboard-request",
// "crop-clipboard", "save-clipboard-file"); false for any other type.
bool handleClipboardMessage(Session& s, const std::string& type, const nlohmann::json& msg);
// Starts the session's clipboard monitor on its feature tasks.
void startClipboardMonitor(const std::shared_ptr<Session>& s);

}  // namespace vormel::host
