#include "client/lib/mcp.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "client/lib/bulk_cli.h"
#include "client/lib/shell_cli.h"
#include "net/websocket.h"

namespace vormel::client {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerName = "vormel-client";
#ifndef VORMEL_VERSION
#define VORMEL_VERSION "unknown"
#endif

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// Time limits of the host's answers, beyond what a call asks for.
constexpr milliseconds kReplyWait{15000};
constexpr int64_t kMaxTextBytes = int64_t{1} << 20;

// A tool failure the agent reads: the result's text, with isError.
struct ToolError {
  std::string message;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

std::unexpected<ToolError> toolError(std::string message) { return std::unexpected(ToolError{std::move(message)}); }

json textContent(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// --- the host link ----------------------------------------------------------

// The one tools session, dialled when a call needs it and again after the
// host went away.
class HostLink {
 public:
  HostLink(McpOptions options, std::FILE* log) : options_(std::move(options)), log_(log) {
    options_.dial.tools = true;
  }

  const DialOptions& dial() const { return options_.dial; }

  // Sends msg (its "req" set here) and waits for the message that answers
  // it: the one with that "req", or for requests the host answers without
  // one, the first that `matches`.
  ToolResult<json> request(json msg, milliseconds wait, bool retry,
                           const std::function<bool(const json&)>& matches = nullptr) {
    for (int attempt = 0;; ++attempt) {
      if (auto st = ensure(); !st) return std::unexpected(st.error());
      const std::string req = "mcp-" + std::to_string(++nextReq_);
      msg["req"] = req;
      auto r = roundTrip(msg, req, wait, matches);
      if (r || !lost_) return r;
      if (!retry || attempt > 0) return r;
      std::fprintf(log_, "vormel-client mcp: the host went away; dialling again\n");
    }
  }

  // Sends msg without waiting for an answer.
  ToolResult<void> send(const json& msg) {
    if (auto st = ensure(); !st) return std::unexpected(st.error());
    const std::string text = msg.dump();
    if (auto st = ch_->writeMessage(net::kTextMessage, crypto::bytesOf(text)); !st) {
      drop();
      return toolError("the connection to the host was lost (" + st.error().message() + "): call again");
    }
    return {};
  }

 private:
  ToolResult<void> ensure() {
    lost_ = false;
    if (ch_) return {};
    const auto until = Clock::now() + options_.redialFor;
    std::string why;
    for (;;) {
      auto ch = dialSession(options_.dial);
      if (ch) {
        ch_ = std::move(*ch);
        std::fprintf(log_, "vormel-client mcp: tools session open on %s\n", options_.dial.hostPort.c_str());
        return {};
      }
      why = explainDialError(ch.error().message());
      // A wrong password does not get better by waiting.
      if (why.find("password") != std::string::npos || Clock::now() >= until) break;
      std::this_thread::sleep_for(milliseconds(250));
    }
    return toolError("cannot reach the host at " + options_.dial.hostPort + ": " + why +
                     " (is vormel running there, and is the password right?)");
  }

  void drop() {
    if (ch_) ch_->close();
    ch_.reset();
    lost_ = true;
  }

  ToolResult<json> roundTrip(const json& msg, const std::string& req, milliseconds wait,
                             const std::function<bool(const json&)>& matches) {
    const std::string text = msg.dump();
    if (auto st = ch_->writeMessage(net::kTextMessage, crypto::bytesOf(text)); !st) {
      drop();
      return toolError("the connection to the host was lost (" + st.error().message() + ")");
    }
    ch_->setReadDeadline(Clock::now() + wait);
    for (;;) {
      auto m = ch_->readMessage();
      if (!m) {
        const bool timedOut = m.error().is(net::kTimeoutError);
        drop();
        if (timedOut) {
          lost_ = false;
          return toolError("the host did not answer within " + std::to_string(wait.count() / 1000) +
                           " s; the link was reset, call again");
        }
        return toolError("the connection to the host was lost (" + m.error().message() + ")");
      }
      if (m->type != net::kTextMessage) continue;
      auto j = json::parse(m->data.begin(), m->data.end(), nullptr, false);
      if (!j.is_object()) continue;
      auto it = j.find("req");
      if (it != j.end() && it->is_string() && *it == req) return j;
      if (matches && matches(j)) return j;
    }
  }

  McpOptions options_;
  std::FILE* log_;
  std::unique_ptr<protocol::SecureChannel> ch_;
  uint64_t nextReq_ = 0;
  bool lost_ = false;  // the last failure was a lost connection
};

// --- arguments --------------------------------------------------------------

struct Args {
  const json& obj;

  bool has(const char* k) const { return obj.contains(k) && !obj[k].is_null(); }
  ToolResult<std::string> str(const char* k, std::optional<std::string> def = std::nullopt) const {
    if (!has(k)) {
      if (def) return *def;
      return toolError(std::string("missing argument \"") + k + "\"");
    }
    if (!obj[k].is_string()) return toolError(std::string("argument \"") + k + "\" must be a string");
    return obj[k].get<std::string>();
  }
  ToolResult<double> num(const char* k, std::optional<double> def = std::nullopt) const {
    if (!has(k)) {
      if (def) return *def;
      return toolError(std::string("missing argument \"") + k + "\"");
    }
    if (!obj[k].is_number()) return toolError(std::string("argument \"") + k + "\" must be a number");
    const double v = obj[k].get<double>();
    if (!std::isfinite(v)) return toolError(std::string("argument \"") + k + "\" must be finite");
    return v;
  }
  ToolResult<int64_t> integer(const char* k, int64_t def, int64_t lo, int64_t hi) const {
    auto v = num(k, static_cast<double>(def));
    if (!v) return std::unexpected(v.error());
    if (*v != std::floor(*v) || *v < static_cast<double>(lo) || *v > static_cast<double>(hi)) {
      return toolError(std::string("argument \"") + k + "\" must be a whole number from " + std::to_string(lo) +
                       " to " + std::to_string(hi));
    }
    return static_cast<int64_t>(*v);
  }
  ToolResult<bool> boolean(const char* k, bool def) const {
    if (!has(k)) return def;
    if (!obj[k].is_boolean()) return toolError(std::string("argument \"") + k + "\" must be true or false");
    return obj[k].get<bool>();
  }
  ToolResult<std::vector<std::string>> strings(const char* k) const {
    if (!has(k) || !obj[k].is_array() || obj[k].empty()) {
      return toolError(std::string("argument \"") + k + "\" must be a non-empty array of paths");
    }
    std::vector<std::string> out;
    for (const auto& v : obj[k]) {
      if (!v.is_string() || v.get<std::string>().empty()) {
        return toolError(std::string("argument \"") + k + "\" must hold non-empty strings");
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
};

#define TRY(var, expr)                                    \
  auto var##_r = (expr);                                  \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)
#define CHECK(expr)                                                   \
  do {                                                                \
    if (auto check_r = (expr); !check_r) return std::unexpected(check_r.error()); \
  } while (0)

// --- the tools --------------------------------------------------------------

struct Shot {
  int w = 0, h = 0, frameW = 0, frameH = 0;
};

json schema(json properties, std::vector<std::string> required = {}) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) s["required"] = required;
  return s;
}

const json kPointProps = {
    {"x", {{"type", "number"}, {"description", "pixels from the left of the last screenshot"}}},
    {"y", {{"type", "number"}, {"description", "pixels from the top of the last screenshot"}}}};

json makeToolList() {
  json pointer = kPointProps;
  pointer["action"] = {{"type", "string"}, {"enum", {"move", "click", "drag", "scroll"}}};
  pointer["button"] = {{"type", "string"}, {"enum", {"left", "middle", "right"}}, {"default", "left"}};
  pointer["count"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 3}, {"default", 1},
                      {"description", "clicks in a row (2: double click)"}};
  pointer["toX"] = {{"type", "number"}, {"description", "drag: where the button is released"}};
  pointer["toY"] = {{"type", "number"}};
  pointer["lines"] = {{"type", "integer"}, {"description", "scroll: lines, positive towards the end"}};
  return json::array({
      {{"name", "screenshot"},
       {"description",
        "The current picture of the chosen display or window as PNG. Pointer coordinates of later calls are "
        "pixels of the last screenshot, whatever its scale."},
       {"inputSchema",
        schema({{"maxWidth", {{"type", "integer"}, {"minimum", 0}, {"description", "scale down to at most this width (0: full size)"}}}})}},
      {{"name", "pointer"},
       {"description",
        "Move, click, drag or scroll at a point of the last screenshot (a point outside it is an error)."},
       {"inputSchema", schema(pointer, {"action", "x", "y"})}},
      {{"name", "keys"},
       {"description",
        "Press a key combination (\"ctrl+s\", \"alt+F4\", \"Enter\", \"shift+Tab\") or type text (any language)."},
       {"inputSchema", schema({{"combo", {{"type", "string"}}}, {"text", {{"type", "string"}}}})}},
      {{"name", "wait"},
       {"description",
        "Wait until the screen has not changed for quietMs, or timeoutMs; says whether it settled, and takes a "
        "screenshot when asked."},
       {"inputSchema", schema({{"quietMs", {{"type", "integer"}, {"minimum", 0}, {"default", 500}}},
                               {"timeoutMs", {{"type", "integer"}, {"minimum", 0}, {"maximum", 120000}, {"default", 10000}}},
                               {"screenshot", {{"type", "boolean"}, {"default", false}}},
                               {"maxWidth", {{"type", "integer"}, {"minimum", 0}}}})}},
      {{"name", "shell"},
       {"description",
        "Shells on the host. open: a new terminal (its id). exec: run a command line; returns its output and exit "
        "status, or running=true at the time limit (then read again). read: more output of a running command. "
        "input: type into it (answer a prompt; ctrlC aborts). close: end the terminal."},
       {"inputSchema",
        schema({{"action", {{"type", "string"}, {"enum", {"open", "exec", "read", "input", "close", "list"}}}},
                {"id", {{"type", "string"}, {"description", "the terminal's id (from open)"}}},
                {"program", {{"type", "string"}, {"description", "open: the shell to run (default: the user's)"}}},
                {"command", {{"type", "string"}}},
                {"text", {{"type", "string"}}},
                {"enter", {{"type", "boolean"}, {"default", false}}},
                {"ctrlC", {{"type", "boolean"}, {"default", false}}},
                {"timeoutMs", {{"type", "integer"}, {"minimum", 0}, {"maximum", 60000}}}},
               {"action"})}},
      {{"name", "files"},
       {"description",
        "push: send local files and folders into a host folder. pull: fetch host files and folders into a local "
        "folder. list: a host folder's entries."},
       {"inputSchema",
        schema({{"action", {{"type", "string"}, {"enum", {"push", "pull", "list"}}}},
                {"paths", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "push: local paths; pull: host paths"}}},
                {"to", {{"type", "string"}, {"description", "push: host folder; pull: local folder"}}},
                {"path", {{"type", "string"}, {"description", "list: host folder (relative paths start at home)"}}},
                {"policy", {{"type", "string"}, {"enum", {"resume", "overwrite", "skip"}}, {"default", "resume"}, {"description", "for files already there: resume sends what differs in size or time and keeps the same (as rsync); overwrite sends all again; skip keeps what is there"}}}},
               {"action"})}},
      {{"name", "clipboard"},
       {"description", "Read the host's clipboard text, or write text to it."},
       {"inputSchema", schema({{"action", {{"type", "string"}, {"enum", {"read", "write"}}}}, {"text", {{"type", "string"}}}},
                              {"action"})}},
      {{"name", "screens"},
       {"description",
        "list: the host's displays and windows. select: what screenshots show (a display by its place in the list, "
        "or a window by its hwnd)."},
       {"inputSchema", schema({{"action", {{"type", "string"}, {"enum", {"list", "select"}}}},
                               {"monitor", {{"type", "integer"}, {"minimum", 0}}},
                               {"window", {{"type", "integer"}, {"minimum", 0}}}},
                              {"action"})}},
  });
}

// The tools, made once.
const json& toolList() {
  static const json tools = makeToolList();
  return tools;
}

}  // namespace

std::optional<FramePoint> screenshotToFrame(double x, double y, int w, int h, int frameW, int frameH) {
  if (!(x >= 0 && y >= 0 && x < w && y < h) || w <= 0 || h <= 0) return std::nullopt;
  // The centre of the screenshot pixel, in frame pixels.
  const int fx = static_cast<int>(std::floor((std::floor(x) + 0.5) * frameW / w));
  const int fy = static_cast<int>(std::floor((std::floor(y) + 0.5) * frameH / h));
  return FramePoint{std::clamp(fx, 0, std::max(frameW - 1, 0)), std::clamp(fy, 0, std::max(frameH - 1, 0))};
}

Result<KeyCombo> parseKeyCombo(const std::string& combo) {
  static const std::map<std::string, std::string> kNamed = {
      {"enter", "Enter"},         {"return", "Enter"},       {"tab", "Tab"},           {"escape", "Escape"},
      {"esc", "Escape"},          {"backspace", "Backspace"}, {"delete", "Delete"},    {"del", "Delete"},
      {"insert", "Insert"},       {"space", "Space"},        {"home", "Home"},         {"end", "End"},
      {"pageup", "PageUp"},       {"pagedown", "PageDown"},  {"up", "ArrowUp"},        {"down", "ArrowDown"},
      {"left", "ArrowLeft"},      {"right", "ArrowRight"},   {"arrowup", "ArrowUp"},   {"arrowdown", "ArrowDown"},
      {"arrowleft", "ArrowLeft"}, {"arrowright", "ArrowRight"}, {"minus", "Minus"},    {"-", "Minus"},
      {"=", "Equal"},             {"equal", "Equal"},        {",", "Comma"},           {".", "Period"},
      {"/", "Slash"},             {";", "Semicolon"},        {"'", "Quote"},           {"[", "BracketLeft"},
      {"]", "BracketRight"},      {"\\", "Backslash"},       {"`", "Backquote"},       {"menu", "ContextMenu"},
      {"printscreen", "PrintScreen"}, {"capslock", "CapsLock"},
  };
  KeyCombo out;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : combo) {
    if (c == '+' && !cur.empty()) {
      parts.push_back(cur);
      cur.clear();
    } else if (c != ' ') {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  if (parts.empty()) return fail("an empty key combination");
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string low = parts[i];
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool last = i + 1 == parts.size();
    if (!last) {
      if (low == "ctrl" || low == "control") {
        out.modifiers.push_back("ControlLeft");
        out.ctrl = true;
      } else if (low == "shift") {
        out.modifiers.push_back("ShiftLeft");
        out.shift = true;
      } else if (low == "alt" || low == "option") {
        out.modifiers.push_back("AltLeft");
        out.alt = true;
      } else if (low == "super" || low == "meta" || low == "win" || low == "cmd" || low == "command") {
        out.modifiers.push_back("MetaLeft");
      } else {
        return fail("\"" + parts[i] + "\" is not a modifier (ctrl, shift, alt, super)");
      }
      continue;
    }
    if (low.size() == 1 && std::isalpha(static_cast<unsigned char>(low[0]))) {
      out.key = std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(low[0])));
    } else if (low.size() == 1 && std::isdigit(static_cast<unsigned char>(low[0]))) {
      out.key = "Digit" + low;
    } else if (low.size() >= 2 && low[0] == 'f' && std::all_of(low.begin() + 1, low.end(), ::isdigit) &&
               std::stoi(low.substr(1)) >= 1 && std::stoi(low.substr(1)) <= 12) {
      out.key = "F" + low.substr(1);
    } else if (auto it = kNamed.find(low); it != kNamed.end()) {
      out.key = it->second;
    } else {
      return fail("\"" + parts[i] +
                  "\" is not a key this tool knows (letters, digits, F1-F12, Enter, Tab, Escape, Backspace, Delete, "
                  "Space, arrows, Home, End, PageUp, PageDown, punctuation); type text with \"text\"");
    }
  }
  return out;
}

struct McpServer::Impl {
  Impl(McpOptions options, std::FILE* log) : link(std::move(options), log), log(log) {}

  HostLink link;
  std::FILE* log;
  std::optional<Shot> shot;  // the last screenshot's geometry
  uint64_t syncId = 0;

  // --- desktop ---

  ToolResult<json> screenshot(int64_t maxWidth) {
    TRY(r, link.request({{"type", "screenshot"}, {"maxWidth", maxWidth}}, kReplyWait, true));
    if (r.contains("error")) return toolError("screenshot: " + r.value("error", ""));
    Shot s{r.value("w", 0), r.value("h", 0), r.value("frameW", 0), r.value("frameH", 0)};
    if (s.w <= 0 || s.h <= 0 || !r["png"].is_string()) return toolError("screenshot: the host sent no picture");
    shot = s;
    std::string what = r.contains("source") ? r["source"].dump() : "{}";
    json text = textContent("screenshot " + std::to_string(s.w) + "x" + std::to_string(s.h) + " of " + what +
                            "; pointer coordinates are pixels of this picture (0.." + std::to_string(s.w - 1) +
                            ", 0.." + std::to_string(s.h - 1) + ")");
    return json::array({{{"type", "image"}, {"data", r["png"]}, {"mimeType", "image/png"}}, text});
  }

  ToolResult<FramePoint> point(const Args& a, const char* kx, const char* ky) {
    TRY(x, a.num(kx));
    TRY(y, a.num(ky));
    if (!shot) return toolError("take a screenshot first: pointer coordinates are pixels of the last screenshot");
    auto p = screenshotToFrame(x, y, shot->w, shot->h, shot->frameW, shot->frameH);
    if (!p) {
      return toolError("(" + json(x).dump() + ", " + json(y).dump() + ") is outside the last screenshot (" +
                       std::to_string(shot->w) + "x" + std::to_string(shot->h) + "); use 0.." +
                       std::to_string(shot->w - 1) + " and 0.." + std::to_string(shot->h - 1));
    }
    return *p;
  }

  // Returns once the host has injected everything sent before.
  ToolResult<void> sync() {
    const int64_t id = static_cast<int64_t>(++syncId);
    CHECK(link.request({{"type", "input-sync"}, {"id", id}}, kReplyWait, false, [id](const json& j) {
      return j.value("type", "") == "input-ack" && j.value("id", int64_t{-1}) == id;
    }));
    return {};
  }

  ToolResult<void> mouse(const char* action, FramePoint p, int btn) {
    return link.send({{"type", "mouse"}, {"action", action}, {"x", p.x}, {"y", p.y}, {"btn", btn}});
  }

  ToolResult<json> pointer(const Args& a) {
    TRY(action, a.str("action"));
    TRY(p, point(a, "x", "y"));
    TRY(button, a.str("button", std::string("left")));
    const int btn = button == "left" ? 0 : button == "middle" ? 1 : button == "right" ? 2 : -1;
    if (btn < 0) return toolError("button must be left, middle or right");
    std::string did;
    if (action == "move") {
      CHECK(mouse("move", p, 0));
      did = "moved";
    } else if (action == "click") {
      TRY(count, a.integer("count", 1, 1, 3));
      CHECK(mouse("move", p, 0));
      for (int64_t i = 0; i < count; ++i) {
        CHECK(mouse("down", p, btn));
        CHECK(mouse("up", p, btn));
      }
      did = count == 1 ? "clicked" : "clicked " + std::to_string(count) + " times";
    } else if (action == "drag") {
      TRY(to, point(a, "toX", "toY"));
      CHECK(mouse("move", p, 0));
      CHECK(mouse("down", p, btn));
      // A few steps between, as a hand moves: programs that track the drag
      // see it move.
      for (int i = 1; i <= 4; ++i) {
        FramePoint q{p.x + (to.x - p.x) * i / 4, p.y + (to.y - p.y) * i / 4};
        CHECK(mouse("move", q, btn));
      }
      CHECK(mouse("up", to, btn));
      did = "dragged";
    } else if (action == "scroll") {
      TRY(lines, a.integer("lines", 3, -100, 100));
      CHECK(mouse("move", p, 0));
      CHECK(link.send({{"type", "wheel"}, {"dy", static_cast<double>(lines) * 40}}));
      did = "scrolled " + std::to_string(lines) + " lines";
    } else {
      return toolError("action must be move, click, drag or scroll");
    }
    CHECK(sync());
    return json::array({textContent(did)});
  }

  ToolResult<void> key(const std::string& code, const char* action, const KeyCombo& k) {
    return link.send(
        {{"type", "key"}, {"code", code}, {"action", action}, {"shift", k.shift}, {"ctrl", k.ctrl}, {"alt", k.alt}});
  }

  ToolResult<json> keys(const Args& a) {
    if (a.has("combo") == a.has("text")) return toolError("give either \"combo\" or \"text\"");
    if (a.has("text")) {
      TRY(text, a.str("text"));
      if (static_cast<int64_t>(text.size()) > kMaxTextBytes) return toolError("text longer than 1 MiB");
      CHECK(link.send({{"type", "text"}, {"text", text}}));
      CHECK(sync());
      return json::array({textContent("typed " + std::to_string(text.size()) + " bytes")});
    }
    TRY(combo, a.str("combo"));
    auto k = parseKeyCombo(combo);
    if (!k) return toolError(k.error().message());
    for (const auto& m : k->modifiers) {
      CHECK(key(m, "down", *k));
    }
    CHECK(key(k->key, "down", *k));
    CHECK(key(k->key, "up", *k));
    for (auto it = k->modifiers.rbegin(); it != k->modifiers.rend(); ++it) {
      CHECK(key(*it, "up", *k));
    }
    CHECK(sync());
    return json::array({textContent("pressed " + combo)});
  }

  ToolResult<json> wait(const Args& a) {
    TRY(quiet, a.integer("quietMs", 500, 0, 120000));
    TRY(timeout, a.integer("timeoutMs", 10000, 0, 120000));
    TRY(take, a.boolean("screenshot", false));
    TRY(maxWidth, a.integer("maxWidth", 0, 0, 1 << 16));
    TRY(r, link.request({{"type", "screen-wait"}, {"quietMs", quiet}, {"timeoutMs", timeout}},
                        milliseconds(timeout) + kReplyWait, true));
    if (r.contains("error")) return toolError("wait: " + r.value("error", ""));
    const bool settled = r.value("settled", false);
    json out = json::array({textContent(
        settled ? "the screen settled (still for " + std::to_string(quiet) + " ms after " +
                      std::to_string(r.value("waitedMs", int64_t{0})) + " ms)"
                : "the screen kept changing for " + std::to_string(timeout) + " ms (timed out)")});
    if (take) {
      TRY(shotContent, screenshot(maxWidth));
      for (auto& c : shotContent) out.push_back(std::move(c));
    }
    return out;
  }

  ToolResult<json> screens(const Args& a) {
    TRY(action, a.str("action"));
    if (action == "list") {
      TRY(r, link.request({{"type", "screen-lists"}}, kReplyWait, true));
      r.erase("type");
      r.erase("req");
      return json::array({textContent(r.dump(2))});
    }
    if (action != "select") return toolError("action must be list or select");
    json msg = {{"type", "screen-select"}};
    if (a.has("monitor") == a.has("window")) return toolError("select: give either \"monitor\" or \"window\"");
    if (a.has("monitor")) {
      TRY(m, a.integer("monitor", 0, 0, 1 << 20));
      msg["monitor"] = m;
    } else {
      TRY(w, a.integer("window", 0, 0, 0xffffffffLL));
      msg["window"] = w;
    }
    TRY(r, link.request(msg, kReplyWait, true));
    if (r.contains("error")) return toolError("select: " + r.value("error", ""));
    shot.reset();  // coordinates of the old source no longer apply
    return json::array({textContent("screenshots now show " + r["source"].dump() + "; take a screenshot")});
  }

  // --- shells ---

  ToolResult<json> shell(const Args& a) {
    TRY(action, a.str("action"));
    std::vector<std::string> words = {action};
    if (action == "open") {
      TRY(program, a.str("program", std::string()));
      if (!program.empty()) words.push_back(program);
    } else if (action != "list") {
      TRY(id, a.str("id"));
      words.push_back(id);
    }
    if (action == "exec") {
      TRY(command, a.str("command"));
      words.push_back(command);
    } else if (action == "read") {
      TRY(ms, a.integer("timeoutMs", 5000, 0, 60000));
      words.push_back(std::to_string(ms));
    } else if (action == "input") {
      TRY(enter, a.boolean("enter", false));
      TRY(ctrlC, a.boolean("ctrlC", false));
      TRY(text, a.str("text", std::string()));
      if (enter) words.push_back("--enter");
      if (ctrlC) words.push_back("--ctrl-c");
      words.push_back("--");
      words.push_back(text);
    } else if (action != "open" && action != "close" && action != "list") {
      return toolError("action must be open, exec, read, input, close or list");
    }
    auto req = shellRequest(words, "");
    if (!req) return toolError(req.error().message());
    const int64_t extra = req->value("timeout_ms", int64_t{0});
    TRY(r, link.request(*req, milliseconds(60000 + extra), false));
    if (r.value("type", "") == "shell-error") {
      std::string msg = r.value("msg", "");
      if (msg.starts_with("terminal busy")) {
        msg = "terminal busy: the previous command is still running; call shell read to keep waiting for it, "
              "shell input to type into it (ctrlC to abort it), or shell close to end the terminal";
      }
      return toolError("shell: " + msg);
    }
    r.erase("req");
    return json::array({textContent(r.dump(2, ' ', false, json::error_handler_t::replace))});
  }

  // --- files and clipboard ---

  ToolResult<json> files(const Args& a) {
    TRY(action, a.str("action"));
    if (action == "list") {
      TRY(path, a.str("path", std::string()));
      TRY(r, link.request({{"type", "folder-list"}, {"path", path}}, kReplyWait, true));
      if (r.contains("error")) return toolError("list: " + r.value("error", ""));
      r.erase("type");
      r.erase("req");
      return json::array({textContent(r.dump(2, ' ', false, json::error_handler_t::replace))});
    }
    if (action != "push" && action != "pull") return toolError("action must be push, pull or list");
    TRY(paths, a.strings("paths"));
    TRY(to, a.str("to"));
    TRY(policy, a.str("policy", std::string("resume")));
    if (policy != "overwrite" && policy != "skip" && policy != "resume") {
      return toolError("policy must be overwrite, skip or resume");
    }
    BulkOptions o;
    o.upload = action == "push";
    o.sources = paths;
    o.dest = to;
    o.policy = policy;
    // The transfer's progress and summary become the result's text.
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    if (out == nullptr) return toolError("files: out of memory");
    DialOptions dial = link.dial();
    dial.tools = false;
    const int status = runBulk(dial, o, out, out);
    std::fclose(out);
    std::string text(buf != nullptr ? buf : "", len);
    std::free(buf);
    if (text.size() > 64 * 1024) text = "..." + text.substr(text.size() - 64 * 1024);
    if (status != 0) return toolError(action + " failed:\n" + text);
    return json::array({textContent(text.empty() ? action + " done" : text)});
  }

  ToolResult<json> clipboard(const Args& a) {
    TRY(action, a.str("action"));
    if (action == "write") {
      TRY(text, a.str("text"));
      if (static_cast<int64_t>(text.size()) > kMaxTextBytes) return toolError("text longer than 1 MiB");
      CHECK(link.send({{"type", "clipboard-set"}, {"text", text}}));
      CHECK(sync());
      return json::array({textContent("the host's clipboard holds " + std::to_string(text.size()) + " bytes of text")});
    }
    if (action != "read") return toolError("action must be read or write");
    TRY(r, link.request({{"type", "clipboard-request"}}, kReplyWait, true,
                        [](const json& j) { return j.value("type", "") == "clipboard"; }));
    json content = json::array({textContent(r.value("text", ""))});
    if (r.contains("files") && r["files"].is_array() && !r["files"].empty()) {
      content.push_back(textContent("files on the clipboard: " + r["files"].dump()));
    }
    return content;
  }

  // --- JSON-RPC ---

  ToolResult<json> runTool(const std::string& name, const json& args) {
    Args a{args};
    if (name == "screenshot") {
      TRY(maxWidth, a.integer("maxWidth", 0, 0, 1 << 16));
      return screenshot(maxWidth);
    }
    if (name == "pointer") return pointer(a);
    if (name == "keys") return keys(a);
    if (name == "wait") return wait(a);
    if (name == "shell") return shell(a);
    if (name == "files") return files(a);
    if (name == "clipboard") return clipboard(a);
    return screens(a);
  }

  static bool knownTool(const std::string& name) {
    for (const auto& t : toolList()) {
      if (t["name"] == name) return true;
    }
    return false;
  }

  json handle(const json& msg, const json& id) {
    const std::string method = msg["method"];
    const json params = msg.contains("params") ? msg["params"] : json::object();
    if (method == "initialize") {
      std::string asked;
      if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
        asked = params["protocolVersion"];
      }
      const bool known = std::find(kMcpRevisions.begin(), kMcpRevisions.end(), asked) != kMcpRevisions.end();
      return result(id, {{"protocolVersion", known ? asked : kMcpRevisions.back()},
                         {"capabilities", {{"tools", {{"listChanged", false}}}}},
                         {"serverInfo", {{"name", kServerName}, {"version", VORMEL_VERSION}}},
                         {"instructions",
                          "Drives a Vormel host's desktop and shells. Take a screenshot before pointing: pointer "
                          "coordinates are pixels of the last screenshot. After an action, wait for the screen to "
                          "settle, then look again."}});
    }
    if (method == "ping") return result(id, json::object());
    if (method == "tools/list") return result(id, {{"tools", toolList()}});
    if (method == "tools/call") {
      if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
        return error(id, kInvalidParams, "tools/call needs a tool \"name\"");
      }
      const std::string name = params["name"];
      if (!knownTool(name)) return error(id, kInvalidParams, "unknown tool: " + name);
      const json args = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"]
                                                                                          : json::object();
      ToolResult<json> r = toolError("");
      try {
        r = runTool(name, args);
      } catch (const json::exception& e) {
        r = toolError(std::string("the host's answer was not understood (") + e.what() + "): call again");
      }
      if (!r) {
        std::fprintf(log, "vormel-client mcp: %s failed: %s\n", name.c_str(), r.error().message.c_str());
        return result(id, {{"content", json::array({textContent(r.error().message)})}, {"isError", true}});
      }
      return result(id, {{"content", std::move(*r)}, {"isError", false}});
    }
    return error(id, kMethodNotFound, "method not found: " + method);
  }

  static json result(const json& id, json value) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}; }
  static json error(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  }
};

McpServer::McpServer(McpOptions options, std::FILE* log) : impl_(std::make_unique<Impl>(std::move(options), log)) {}
McpServer::~McpServer() = default;

std::optional<std::string> McpServer::handleLine(const std::string& line) {
  auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  if (std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); })) return std::nullopt;
  auto msg = json::parse(line, nullptr, false);
  if (msg.is_discarded()) return dump(Impl::error(nullptr, kParseError, "parse error: the line is not JSON"));
  if (msg.is_array()) return dump(Impl::error(nullptr, kInvalidRequest, "batches are not supported"));
  if (!msg.is_object()) return dump(Impl::error(nullptr, kInvalidRequest, "a message is a JSON object"));
  const bool hasId = msg.contains("id");
  const json id = hasId ? msg["id"] : json(nullptr);
  if (hasId && !id.is_string() && !id.is_number_integer()) {
    return dump(Impl::error(nullptr, kInvalidRequest, "\"id\" must be a string or an integer"));
  }
  if (!msg.contains("method")) {
    if (hasId && (msg.contains("result") || msg.contains("error"))) return std::nullopt;  // a response to us
    return dump(Impl::error(id, kInvalidRequest, "a request names a \"method\""));
  }
  const auto version = msg.find("jsonrpc");
  if (!msg["method"].is_string() || version == msg.end() || *version != "2.0") {
    return dump(Impl::error(id, kInvalidRequest, "not a JSON-RPC 2.0 request"));
  }
  if (!hasId) return std::nullopt;  // notifications (initialized, cancelled) need no answer
  try {
    return dump(impl_->handle(msg, id));
  } catch (const json::exception& e) {
    // A value of an unexpected type, from the client or in a host's reply.
    return dump(Impl::error(id, kInternalError, std::string("internal error: ") + e.what()));
  }
}

int runMcp(const McpOptions& options, std::istream& in, std::FILE* out, std::FILE* log) {
  McpServer server(options, log);
  std::string line;
  for (;;) {
    line.clear();
    bool tooLong = false;
    int c;
    while ((c = in.get()) != EOF && c != '\n') {
      if (line.size() < kMaxMcpLine) {
        line += static_cast<char>(c);
      } else {
        tooLong = true;
      }
    }
    if (c == EOF && line.empty()) return 0;
    std::optional<std::string> reply;
    if (tooLong) {
      reply = json{{"jsonrpc", "2.0"}, {"id", nullptr},
                   {"error", {{"code", kInvalidRequest}, {"message", "the line is longer than 32 MiB"}}}}
                  .dump();
    } else {
      reply = server.handleLine(line);
    }
    if (reply) {
      std::fprintf(out, "%s\n", reply->c_str());
      std::fflush(out);
    }
    if (c == EOF) return 0;
  }
}

}  // namespace vormel::client
