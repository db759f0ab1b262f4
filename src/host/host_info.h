// What a host offers, for a caller that needs no picture: its name and
// features, its displays and its windows. A viewer gets these as its stream
// starts; a tools session (a command-line caller beside the live viewer)
// asks for them with {"type": "describe"} and is answered with the same
// "host-info", "monitors" and "windows" messages, without a capture.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "host/router.h"

namespace vormel::capture {
class Capture;
}  // namespace vormel::capture

namespace vormel::host {

// What this host build offers beyond video, advertised in "config" and in
// "host-info" of a tools session.
inline constexpr bool kClipboardSync = true;
inline constexpr int kBulkTransferVersion = 1;

// This machine's host name ("" when unknown).
std::string machineName();

// {"type": "monitors", "list": [...]} and {"type": "windows", "list":
// [...]} of what `capture` offers now (empty lists when it cannot tell).
nlohmann::json monitorsMessage(capture::Capture& capture);
nlohmann::json windowsMessage(capture::Capture& capture);

// The route of "describe", which runs in tools sessions.
std::span<const RouteEntry> infoRoutes();

}  // namespace vormel::host
