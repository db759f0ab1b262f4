// The parts of vormel-client's MCP server that need no host: JSON-RPC
// framing and faults, revision negotiation, screenshot coordinates and key
// combinations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/lib/mcp.h"

namespace vormel::client {
namespace {

using nlohmann::json;

json answer(McpServer& s, const std::string& line) {
  auto r = s.handleLine(line);
  EXPECT_TRUE(r.has_value()) << line;
  return r ? json::parse(*r) : json();
}

TEST(McpServer, FramingFaultsAndRevisions) {
  // No host listens here: nothing below needs one.
  McpServer s({.dial = {.hostPort = "127.0.0.1:1"}}, stderr);
  struct Case {
    std::string line;
    int code;
  };
  for (const Case& c : {Case{"{not json", -32700}, Case{"[1,2]", -32600}, Case{"42", -32600},
                        Case{R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", -32600},
                        Case{R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600},
                        Case{R"({"jsonrpc":2,"id":1,"method":"ping"})", -32600},
                        Case{R"({"jsonrpc":"2.0","id":1})", -32600},
                        Case{R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", -32601},
                        Case{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rm"}})", -32602},
                        Case{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", -32602}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(answer(s, c.line)["error"].value("code", 0), c.code);
  }
  // Notifications and responses get no answer; blank lines are skipped.
  EXPECT_FALSE(s.handleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_FALSE(s.handleLine(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
  EXPECT_FALSE(s.handleLine("  "));

  for (const auto& [asked, got] : std::vector<std::pair<std::string, std::string>>{
           {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"1999-01-01", kMcpRevisions.back()}}) {
    json r = answer(s, json{{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"},
                            {"params", {{"protocolVersion", asked}}}}.dump());
    EXPECT_EQ(r["id"], "init");
    EXPECT_EQ(r["result"].value("protocolVersion", ""), got);
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  }
  json tools = answer(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["result"]["tools"];
  ASSERT_FALSE(tools.empty());
  for (const auto& t : tools) {
    EXPECT_FALSE(t.value("description", "").empty()) << t.dump();
    EXPECT_EQ(t["inputSchema"].value("type", ""), "object") << t.dump();
  }
  // A tool's own failure is a result with isError, not a protocol fault.
  json bad = answer(s, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pointer","arguments":{"action":"click","x":1,"y":1}}})");
  EXPECT_TRUE(bad["result"].value("isError", false));
  EXPECT_NE(bad["result"]["content"][0].value("text", "").find("take a screenshot first"), std::string::npos);
}

TEST(McpServer, ScreenshotPointsMapToFramePixels) {
  struct Case {
    double x, y;
    int w, h, frameW, frameH;
    std::optional<FramePoint> want;
  };
  for (const Case& c : {
           Case{0, 0, 1920, 1080, 1920, 1080, FramePoint{0, 0}},
           Case{1919, 1079, 1920, 1080, 1920, 1080, FramePoint{1919, 1079}},
           Case{100.7, 50.2, 1920, 1080, 1920, 1080, FramePoint{100, 50}},
           Case{0, 0, 960, 540, 1920, 1080, FramePoint{1, 1}},  // the centre of the 2x2 it shows
           Case{959, 539, 960, 540, 1920, 1080, FramePoint{1919, 1079}},
           Case{400, 300, 800, 600, 1280, 960, FramePoint{640, 480}},
           Case{1920, 0, 1920, 1080, 1920, 1080, std::nullopt},
           Case{-0.5, 0, 1920, 1080, 1920, 1080, std::nullopt},
           Case{0, 540, 960, 540, 1920, 1080, std::nullopt},
       }) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " of " << c.w << "x" << c.h);
    auto got = screenshotToFrame(c.x, c.y, c.w, c.h, c.frameW, c.frameH);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->x, c.want->x);
      EXPECT_EQ(got->y, c.want->y);
    }
  }
}

TEST(McpServer, KeyCombinations) {
  struct Case {
    std::string combo;
    std::vector<std::string> modifiers;
    std::string key;
  };
  for (const Case& c : {Case{"Enter", {}, "Enter"}, Case{"ctrl+s", {"ControlLeft"}, "KeyS"},
                        Case{"Ctrl+Shift+T", {"ControlLeft", "ShiftLeft"}, "KeyT"},
                        Case{"alt+F4", {"AltLeft"}, "F4"}, Case{"super + 1", {"MetaLeft"}, "Digit1"},
                        Case{"ctrl++", {"ControlLeft"}, ""}, Case{"shift+Tab", {"ShiftLeft"}, "Tab"},
                        Case{"ctrl+/", {"ControlLeft"}, "Slash"}}) {
    SCOPED_TRACE(c.combo);
    auto k = parseKeyCombo(c.combo);
    if (c.key.empty()) {
      EXPECT_FALSE(k);
      continue;
    }
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->modifiers, c.modifiers);
    EXPECT_EQ(k->key, c.key);
  }
  for (const char* bad : {"", "hyper+x", "ctrl+nosuchkey", "F13"}) {
    SCOPED_TRACE(bad);
    auto k = parseKeyCombo(bad);
    ASSERT_FALSE(k);
    EXPECT_FALSE(k.error().message().empty());
  }
}

}  // namespace
}  // namespace vormel::client
