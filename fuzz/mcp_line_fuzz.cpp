// A line an agent framework writes to vormel-client mcp: whatever it holds,
// the answer is one JSON-RPC 2.0 message (or none, for a notification), and
// nothing reaches a host (none listens where this server dials).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "client/lib/mcp.h"

using namespace vormel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static client::McpServer server({.dial = {.hostPort = "127.0.0.1:1"}, .redialFor = std::chrono::milliseconds(0)},
                                  stderr);
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto answer = server.handleLine(line);
  if (!answer) return 0;
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (!j.is_object() || j.value("jsonrpc", "") != "2.0" || !j.contains("id")) std::abort();
  if (j.contains("result") == j.contains("error")) std::abort();
  return 0;
}
