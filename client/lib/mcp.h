// vormel-client as a Model Context Protocol server: JSON-RPC 2.0 over
// standard input and output, one message a line, with tools that drive a
// host's desktop (screenshots, pointer and keys in the screenshot's own
// pixels, waiting for a still screen), its shells, files and clipboard.
//
// One tools session serves every call, so a person's live viewer is never
// taken over; when the host goes away the next call dials again. Only
// protocol goes to `out`; the log goes to `log`.
#pragma once

#include <chrono>
#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/lib/session_client.h"

namespace vormel::client {

// The protocol revisions this server speaks, oldest first; an initialize
// that asks for another gets the newest.
inline const std::vector<std::string> kMcpRevisions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
// The longest line read from the client.
inline constexpr size_t kMaxMcpLine = size_t{32} << 20;

struct McpOptions {
  DialOptions dial;
  // How long a call keeps dialling a host that is away before it fails.
  std::chrono::milliseconds redialFor{std::chrono::seconds(20)};
};

// The answer of one JSON-RPC message: a response, or nothing for a
// notification. Exposed for tests, which drive the server without a pipe.
class McpServer {
 public:
  McpServer(McpOptions options, std::FILE* log);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // One line from the client; the line to write back, if any.
  std::optional<std::string> handleLine(const std::string& line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves in until it ends; 0 then.
int runMcp(const McpOptions& options, std::istream& in, std::FILE* out, std::FILE* log);

// A point of a screenshot w x h mapped to the frame pixels (frameW x frameH)
// the host's pointer takes; nullopt when it lies outside the screenshot.
struct FramePoint {
  int x, y;
};
std::optional<FramePoint> screenshotToFrame(double x, double y, int w, int h, int frameW, int frameH);

// "ctrl+shift+t", "Enter", "alt+F4": the key codes to press in order (the
// modifiers first) with the modifier flags of the last; an error names the
// part it does not know.
struct KeyCombo {
  std::vector<std::string> modifiers;  // codes, pressed first, released last
  std::string key;                     // code
  bool shift = false, ctrl = false, alt = false;
};
Result<KeyCombo> parseKeyCombo(const std::string& combo);

}  // namespace vormel::client
