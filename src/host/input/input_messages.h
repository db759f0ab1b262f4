// The viewer's input messages, injected through the desktop's injector.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vormel::host {

class Session;

// Input messages ("mouse", "mousedelta", "click", "wheel", "key", "text",
// "input-sync", "ime?"); false for any other type.
bool handleInputMessage(Session& s, const std::string& type, const nlohmann::json& msg);
// Sends {"type": "ime", "hangul"} unless unforced and unchanged since the last push.
void pushIMEState(Session& s, bool force);

}  // namespace vormel::host
