// vormel-client mcp against a real host on a real X server: an agent's
// screenshots, clicks and keys in the screenshot's own pixels, waiting for a
// still screen, shells, files and the clipboard, all through one tools
// session that survives the host restarting.
#include <gtest/gtest.h>

#include "support/xvfb.h"

#ifdef VORMEL_HAVE_X11

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "input/clipboard.h"
#include "support/file_text.h"
#include "support/host_process.h"
#include "support/temp_dir.h"
#include "support/viewer.h"
// Xlib last: its macros (Status, None) clash with our names.
#include "support/x_observer.h"

extern char** environ;

namespace vormel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HostProcess;
using testing::XObserver;

constexpr int kW = 640, kH = 480;

HostProcess::Options x11Host(const std::string& display, std::string addr = "") {
  HostProcess::Options o;
  o.password = "pw";
  o.backend = "x11";
  o.env = {"DISPLAY=" + display};
  if (!addr.empty()) o.extraArgs = {"--addr", addr};
  return o;
}

// vormel-client mcp as an agent framework runs it: a child process with
// the protocol on its standard input and output.
class McpClient {
 public:
  explicit McpClient(const std::string& addr) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {VORMEL_CLIENT_BIN, "--host", addr, "--password-env", "VORMEL_MCP_PW", "mcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = {"VORMEL_MCP_PW=pw"};
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, VORMEL_CLIENT_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~McpClient() {
    ::close(toChild_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(fromChild_);
  }

  void sendLine(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(toChild_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The next line of standard output (bounded wait); null on time-out.
  json readLine(std::chrono::milliseconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not protocol on standard output: " << line;
        return j;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  json request(const std::string& method, json params = json::object()) {
    const int id = ++nextId_;
    sendLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    json r = readLine();
    EXPECT_EQ(r.value("id", -1), id) << r.dump();
    return r;
  }

  // A tool's result ("content", "isError").
  json call(const std::string& tool, json args = json::object()) {
    json r = request("tools/call", {{"name", tool}, {"arguments", args}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.value("result", json::object());
  }

  std::string logText() const { return testing::readFile(log_); }

 private:
  testing::TempDir tmp_;
  std::string log_ = tmp_.path() + "/mcp.log";
  pid_t pid_ = 0;
  int toChild_ = -1, fromChild_ = -1;
  std::string buf_;
  int nextId_ = 0;
};

std::string textOf(const json& result) {
  std::string s;
  for (const auto& c : result.value("content", json::array())) {
    if (c.value("type", "") == "text") s += c.value("text", "") + "\n";
  }
  return s;
}

// The decoded PNG of a screenshot result.
input::Image imageOf(const json& result) {
  for (const auto& c : result.value("content", json::array())) {
    if (c.value("type", "") != "image") continue;
    EXPECT_EQ(c.value("mimeType", ""), "image/png");
    auto png = crypto::base64Decode(c.value("data", ""));
    EXPECT_TRUE(png.has_value());
    auto img = input::decodePNG(*png);
    EXPECT_TRUE(img.has_value());
    return img ? *img : input::Image{};
  }
  ADD_FAILURE() << "no image in " << result.dump().substr(0, 300);
  return {};
}

struct Rgb {
  int r, g, b;
};
Rgb pixel(const input::Image& img, int x, int y) {
  const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// Fills a rectangle of the observer's window with an RGB colour.
void fill(XObserver& x, unsigned long rgb, int rx, int ry, int w, int h) {
  GC gc = XCreateGC(x.dpy, x.win, 0, nullptr);
  XSetForeground(x.dpy, gc, rgb);
  XFillRectangle(x.dpy, x.win, gc, rx, ry, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(x.dpy, gc);
  XSync(x.dpy, False);
}

class McpDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = testing::Xvfb::start(kW, kH);
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
    host_ = std::make_unique<HostProcess>(x11Host(xvfb_->display()));
    observer_ = std::make_unique<XObserver>(xvfb_->display(), kW, kH);
    // Left half red, right half blue.
    fill(*observer_, 0xff0000, 0, 0, kW / 2, kH);
    fill(*observer_, 0x0000ff, kW / 2, 0, kW / 2, kH);
    mcp_ = std::make_unique<McpClient>(host_->addr());
    json init = mcp_->request("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                             {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    ASSERT_EQ(init["result"].value("protocolVersion", ""), "2025-06-18");
    mcp_->sendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Waits for a button press the observer's window sees; its position.
  std::optional<std::pair<int, int>> pressSeen() {
    observer_->seen.clear();
    if (!observer_->waitFor([](const XEvent& e) { return e.type == ButtonPress; }, 10s)) return std::nullopt;
    const XEvent& e = observer_->seen.back();
    return std::pair{e.xbutton.x, e.xbutton.y};
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<XObserver> observer_;
  std::unique_ptr<McpClient> mcp_;
};

TEST_F(McpDesktop, ScreenshotsAtEachScaleAndClicksLandOnTheirPixels) {
  json tools = mcp_->request("tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"].value("type", ""), "object") << t.dump();
  }
  for (const char* n : {"screenshot", "pointer", "keys", "wait", "shell", "files", "clipboard", "screens"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }

  struct Case {
    int maxWidth;
    int w, h;
  };
  for (const Case c : {Case{0, kW, kH}, Case{kW / 2, kW / 2, kH / 2}}) {
    SCOPED_TRACE(c.maxWidth);
    json shot = mcp_->call("screenshot", {{"maxWidth", c.maxWidth}});
    ASSERT_FALSE(shot.value("isError", true)) << textOf(shot);
    input::Image img = imageOf(shot);
    ASSERT_EQ(img.width, c.w);
    ASSERT_EQ(img.height, c.h);
    EXPECT_NE(textOf(shot).find(std::to_string(c.w) + "x" + std::to_string(c.h)), std::string::npos);
    const Rgb left = pixel(img, c.w / 4, c.h / 2), right = pixel(img, 3 * c.w / 4, c.h / 2);
    EXPECT_GT(left.r, 200);
    EXPECT_LT(left.b, 60);
    EXPECT_GT(right.b, 200);
    EXPECT_LT(right.r, 60);

    // A point of this screenshot is the host pixel it shows.
    const int sx = c.w * 3 / 8, sy = c.h / 5;
    json click = mcp_->call("pointer", {{"action", "click"}, {"x", sx}, {"y", sy}});
    ASSERT_FALSE(click.value("isError", true)) << textOf(click);
    auto at = pressSeen();
    ASSERT_TRUE(at);
    const int scale = kW / c.w;
    EXPECT_NEAR(at->first, sx * scale, scale) << "x";
    EXPECT_NEAR(at->second, sy * scale, scale) << "y";

    // Outside the screenshot is an error, never a clamp.
    json outside = mcp_->call("pointer", {{"action", "click"}, {"x", c.w}, {"y", 0}});
    EXPECT_TRUE(outside.value("isError", false));
    EXPECT_NE(textOf(outside).find("outside the last screenshot"), std::string::npos) << textOf(outside);
  }
}

TEST_F(McpDesktop, TextAndKeyCombinationsReachTheProgram) {
  ASSERT_FALSE(mcp_->call("screenshot").value("isError", true));
  ASSERT_FALSE(mcp_->call("pointer", {{"action", "click"}, {"x", 10}, {"y", 10}}).value("isError", true));
  observer_->seen.clear();
  ASSERT_FALSE(mcp_->call("keys", {{"text", "hi"}}).value("isError", true));
  std::string typed;
  ASSERT_TRUE(observer_->waitFor([&](const XEvent& e) {
    if (e.type == KeyPress) {
      const KeySym k = XObserver::keysymOf(e);
      if (k >= 0x20 && k < 0x7f) typed += static_cast<char>(k);
    }
    return typed == "hi";
  })) << typed;

  observer_->seen.clear();
  ASSERT_FALSE(mcp_->call("keys", {{"combo", "ctrl+s"}}).value("isError", true));
  EXPECT_TRUE(observer_->waitFor([](const XEvent& e) {
    return e.type == KeyPress && (e.xkey.state & ControlMask) != 0 && XObserver::keysymOf(e) == XK_s;
  }));

  json bad = mcp_->call("keys", {{"combo", "ctrl+nosuchkey"}});
  EXPECT_TRUE(bad.value("isError", false));
  EXPECT_NE(textOf(bad).find("nosuchkey"), std::string::npos);
}

TEST_F(McpDesktop, WaitSettlesOnAStillScreenAndTimesOutWhileItChanges) {
  json still = mcp_->call("wait", {{"quietMs", 300}, {"timeoutMs", 20000}, {"screenshot", true}, {"maxWidth", 320}});
  ASSERT_FALSE(still.value("isError", true)) << textOf(still);
  EXPECT_NE(textOf(still).find("settled"), std::string::npos) << textOf(still);
  EXPECT_EQ(imageOf(still).width, 320);

  // A program that keeps drawing: the screen never settles.
  std::atomic<bool> drawing{true};
  std::jthread painter([&, dpy = XOpenDisplay(xvfb_->display().c_str())] {
    GC gc = XCreateGC(dpy, observer_->win, 0, nullptr);
    for (unsigned long n = 0; drawing.load(); ++n) {
      XSetForeground(dpy, gc, (n * 0x10203) & 0xffffff);
      XFillRectangle(dpy, observer_->win, gc, 0, 0, 64, 64);
      XSync(dpy, False);
      std::this_thread::sleep_for(10ms);
    }
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  });
  json busy = mcp_->call("wait", {{"quietMs", 1000}, {"timeoutMs", 2500}});
  drawing.store(false);
  painter.join();
  ASSERT_FALSE(busy.value("isError", true)) << textOf(busy);
  EXPECT_NE(textOf(busy).find("timed out"), std::string::npos) << textOf(busy);
  // Once it stops drawing, the screen settles.
  json settled = mcp_->call("wait", {{"quietMs", 300}, {"timeoutMs", 20000}});
  EXPECT_NE(textOf(settled).find("settled"), std::string::npos) << textOf(settled);
}

TEST_F(McpDesktop, TheLiveViewerStaysLiveAndItsCaptureServesTheScreenshots) {
  testing::TestViewer viewer(*host_, "pw");
  ASSERT_TRUE(viewer.nextFrame(20s)) << viewer.lastError;
  json shot = mcp_->call("screenshot", {{"maxWidth", 320}});
  ASSERT_FALSE(shot.value("isError", true)) << textOf(shot);
  EXPECT_EQ(imageOf(shot).width, 320);
  ASSERT_FALSE(mcp_->call("pointer", {{"action", "click"}, {"x", 100}, {"y", 100}}).value("isError", true));
  ASSERT_TRUE(pressSeen());
  // Still live: pictures keep coming and no take-over was said.
  EXPECT_FALSE(viewer.nextJSON("session-replaced", 500ms));
  fill(*observer_, 0x00ff00, 0, 0, 100, 100);
  ASSERT_TRUE(viewer.nextFrame(20s)) << viewer.lastError;
  const std::string log = host_->logText();
  size_t starts = 0;
  for (size_t at = log.find("capture started"); at != std::string::npos; at = log.find("capture started", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << "one start logged by the stream, one by the back end: the viewer's capture\n" << log;
}

TEST_F(McpDesktop, ShellsFilesAndTheClipboard) {
  testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  // The shell reads start-up files of the test's own: bash through a
  // wrapper naming its rc file.
  std::ofstream(dir / "bashrc") << "PS1='$ '\n";
  const std::string bash = (dir / "bash").string();
  std::ofstream(bash) << "#!/bin/sh\nexec /bin/bash --rcfile '" << (dir / "bashrc").string() << "' \"$@\"\n";
  std::filesystem::permissions(bash, std::filesystem::perms::owner_all);
  json open = mcp_->call("shell", {{"action", "open"}, {"program", bash}});
  ASSERT_FALSE(open.value("isError", true)) << textOf(open);
  auto opened = json::parse(textOf(open));
  const std::string id = opened.value("id", "");
  ASSERT_FALSE(id.empty()) << textOf(open);

  json exec = mcp_->call("shell", {{"action", "exec"}, {"id", id}, {"command", "echo out-$((6*7)); false"}});
  ASSERT_FALSE(exec.value("isError", true)) << textOf(exec);
  auto e = json::parse(textOf(exec));
  EXPECT_NE(e.value("output", "").find("out-42"), std::string::npos) << e.dump();
  EXPECT_EQ(e.value("exit", -1), 1) << e.dump();

  // A command waiting for input is reported running, then answered.
  json stuck = mcp_->call("shell", {{"action", "exec"}, {"id", id}, {"command", "read -p 'name? ' n; echo got-$n"}});
  ASSERT_FALSE(stuck.value("isError", true)) << textOf(stuck);
  EXPECT_TRUE(json::parse(textOf(stuck)).value("running", false)) << textOf(stuck);
  json answered = mcp_->call("shell", {{"action", "input"}, {"id", id}, {"text", "ada"}, {"enter", true}});
  ASSERT_FALSE(answered.value("isError", true)) << textOf(answered);
  json got = mcp_->call("shell", {{"action", "read"}, {"id", id}, {"timeoutMs", 20000}});
  std::string all = textOf(answered) + textOf(got);
  EXPECT_NE(all.find("got-ada"), std::string::npos) << all;
  EXPECT_FALSE(mcp_->call("shell", {{"action", "close"}, {"id", id}}).value("isError", true));

  // Push a file and pull it back, byte for byte.
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 3);
  std::filesystem::create_directories(dir / "src");
  std::ofstream(dir / "src" / "data.bin", std::ios::binary) << payload;
  std::filesystem::create_directories(dir / "onhost");
  json push = mcp_->call("files", {{"action", "push"}, {"paths", {(dir / "src" / "data.bin").string()}},
                                   {"to", (dir / "onhost").string()}});
  ASSERT_FALSE(push.value("isError", true)) << textOf(push);
  EXPECT_EQ(testing::readFile((dir / "onhost" / "data.bin").string()), payload);
  json list = mcp_->call("files", {{"action", "list"}, {"path", (dir / "onhost").string()}});
  EXPECT_NE(textOf(list).find("data.bin"), std::string::npos) << textOf(list);
  std::filesystem::create_directories(dir / "back");
  json pull = mcp_->call("files", {{"action", "pull"}, {"paths", {(dir / "onhost" / "data.bin").string()}},
                                   {"to", (dir / "back").string()}});
  ASSERT_FALSE(pull.value("isError", true)) << textOf(pull);
  EXPECT_EQ(testing::readFile((dir / "back" / "data.bin").string()), payload);
  json missing = mcp_->call("files", {{"action", "list"}, {"path", (dir / "nowhere").string()}});
  EXPECT_TRUE(missing.value("isError", false));

  // The clipboard both ways: what the agent writes is on the X CLIPBOARD,
  // and what it reads is what is there.
  json write = mcp_->call("clipboard", {{"action", "write"}, {"text", "from the agent \xed\x95\x9c"}});
  ASSERT_FALSE(write.value("isError", true)) << textOf(write);
  json read = mcp_->call("clipboard", {{"action", "read"}});
  EXPECT_NE(textOf(read).find("from the agent \xed\x95\x9c"), std::string::npos) << textOf(read);
}

TEST_F(McpDesktop, ProtocolFaultsAreAnsweredAndTheHostRestartingIsSurvived) {
  mcp_->sendLine("{not json");
  json parse = mcp_->readLine();
  EXPECT_EQ(parse["error"].value("code", 0), -32700) << parse.dump();
  EXPECT_TRUE(parse["id"].is_null());
  EXPECT_EQ(mcp_->request("no/such/method")["error"].value("code", 0), -32601);
  EXPECT_EQ(mcp_->request("tools/call", {{"name", "nosuchtool"}})["error"].value("code", 0), -32602);
  EXPECT_TRUE(mcp_->request("ping").contains("result"));

  ASSERT_FALSE(mcp_->call("screenshot", {{"maxWidth", 200}}).value("isError", true));
  // The host goes away and comes back on the same address.
  const std::string addr = host_->addr();
  host_->stop();
  host_.reset();
  host_ = std::make_unique<HostProcess>(x11Host(xvfb_->display(), addr));
  json back = mcp_->call("screenshot", {{"maxWidth", 200}});
  ASSERT_FALSE(back.value("isError", true)) << textOf(back) << mcp_->logText();
  EXPECT_EQ(imageOf(back).width, 200);
  EXPECT_EQ(host_->logText().find("live viewer"), std::string::npos);
}

}  // namespace
}  // namespace vormel

#else

TEST(Mcp, BuiltWithoutX11) { GTEST_SKIP() << "the X11 back end is not built"; }

#endif
