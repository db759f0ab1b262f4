// Simple transfers and clipboard pushes through a real host process: an
// upload negotiated on the session (the destination from a fake folder
// chooser), its chunks over separate /ws/transfer connections, a conflict
// answered by the viewer, and a host-side pasteboard change reaching the
// viewer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/lib/session_client.h"
#include "base/crypto.h"
#include "input/clipboard.h"
#include "protocol/secure_channel.h"
#include "support/host_process.h"
#include "support/temp_dir.h"
#include "support/viewer.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HostProcess;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPassword = "transfer-secret";
constexpr size_t kChunk = 4194304;

// A viewer session on path whose sends must succeed.
struct Channel : testing::TestViewer {
  Channel(const HostProcess& host, const std::string& path) : TestViewer(host, kPassword, path) {
    EXPECT_TRUE(connected()) << error;
  }
  static Channel dial(const HostProcess& host, const std::string& path) { return Channel(host, path); }
  void send(const json& j) { ASSERT_TRUE(TestViewer::send(j)); }
  std::optional<json> next(const std::string& type, std::chrono::milliseconds timeout = 20s) {
    return nextJSON(type, timeout);
  }
};

// PATH with a fake zenity that names `dest`, and a display to show it on.
struct FakeChooser {
  testing::TempDir tmp{"transfer-it-bin"};
  fs::path bin = tmp.path();
  std::string oldPath;
  explicit FakeChooser(const fs::path& dest) {
    std::ofstream(bin / "zenity") << "#!/bin/sh\necho '" << dest.string() << "'\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    oldPath = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
  }
  ~FakeChooser() {
    ::setenv("PATH", oldPath.c_str(), 1);
  }
};

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends every chunk of `content` as file 0 of the session, each on its own
// transfer connection, several at a time.
void uploadChunks(const HostProcess& host, const std::string& id, const std::string& content) {
  const size_t chunks = (content.size() + kChunk - 1) / kChunk;
  std::vector<std::jthread> workers;
  std::atomic<int> ok{0};
  for (size_t i = 0; i < chunks; ++i) {
    workers.emplace_back([&, i] {
      auto c = Channel::dial(host, "/ws/transfer");
      if (!c.ch) return;
      c.send({{"sessionId", id}, {"fileIdx", 0}, {"chunkIdx", i}, {"direction", "upload"}});
      std::string_view part = std::string_view(content).substr(i * kChunk, kChunk);
      if (!c.ch->writeMessage(net::kBinaryMessage, crypto::bytesOf(part))) return;
      c.ch->setReadDeadline(Clock::now() + 20s);
      auto r = c.ch->readMessage();
      if (r && std::string(r->data.begin(), r->data.end()) == R"({"ok":true})") ++ok;
    });
  }
  workers.clear();
  EXPECT_EQ(ok.load(), static_cast<int>(chunks));
}

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TransferHost, UploadThroughChunkConnectionsAndAnsweredConflict) {
  testing::TempDir destDir("transfer-it-dest");
  fs::path dest = destDir.path();
  FakeChooser chooser(dest);
  HostProcess::Options opts;
  opts.password = kPassword;
  HostProcess host(opts);
  auto v = Channel::dial(host, "/ws");
  ASSERT_TRUE(v.ch);

  const std::string first = pattern(2 * kChunk + 12345, 1);
  v.send({{"type", "upload-start"}, {"files", {{{"path", "dir/data.bin"}, {"size", first.size()}}}},
          {"dropX", 0}, {"dropY", 0}});
  auto ready = v.next("upload-ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["chunkSize"], kChunk);
  const std::string id = (*ready)["sessionId"];
  uploadChunks(host, id, first);
  v.send({{"type", "upload-done"}, {"sessionId", id}});
  ASSERT_TRUE(host.waitLog("upload complete: [" + (dest / "dir/data.bin").string() + "]", 20000ms));
  EXPECT_TRUE(readFile(dest / "dir/data.bin") == first) << "uploaded file differs";

  // The same name again: the host asks, the viewer says overwrite.
  const std::string second = pattern(1000, 2);
  v.send({{"type", "upload-start"}, {"files", {{{"path", "dir/data.bin"}, {"size", second.size()}}}},
          {"dropX", 0}, {"dropY", 0}});
  auto question = v.next("file-exists");
  ASSERT_TRUE(question);
  EXPECT_EQ((*question)["path"], "dir/data.bin");
  EXPECT_EQ((*question)["existingSize"], first.size());
  EXPECT_EQ((*question)["newSize"], second.size());
  v.send({{"type", "file-exists-response"}, {"sessionId", (*question)["sessionId"]}, {"path", "dir/data.bin"},
          {"action", "overwrite"}});
  auto ready2 = v.next("upload-ready");
  ASSERT_TRUE(ready2);
  uploadChunks(host, (*ready2)["sessionId"], second);
  v.send({{"type", "upload-done"}, {"sessionId", (*ready2)["sessionId"]}});
  EXPECT_TRUE(waitFor([&] { return readFile(dest / "dir/data.bin") == second; }));

  // And once more, skipped: the file stays as it is.
  v.send({{"type", "upload-start"}, {"files", {{{"path", "dir/data.bin"}, {"size", 5}}}}});
  auto q3 = v.next("file-exists");
  ASSERT_TRUE(q3);
  v.send({{"type", "file-exists-response"}, {"sessionId", (*q3)["sessionId"]}, {"action", "skip"}});
  auto ready3 = v.next("upload-ready");
  ASSERT_TRUE(ready3);
  uploadChunks(host, (*ready3)["sessionId"], "12345");
  v.send({{"type", "upload-done"}, {"sessionId", (*ready3)["sessionId"]}});
  ASSERT_TRUE(host.waitLog("skipping file 0: dir/data.bin", 20000ms));
  EXPECT_TRUE(readFile(dest / "dir/data.bin") == second);
}

// The viewer hears that the chooser opens on the host's screen and, at the
// end, where the files went; the next chooser opens on that folder, which
// the settings file keeps.
TEST(TransferHost, ChooserIsAnnouncedOpensOnTheLastFolderAndTheDestinationIsTold) {
  testing::TempDir destDir("transfer-it-dest");
  const fs::path dest = destDir.path();
  testing::TempDir argsDir("transfer-it-args");
  const fs::path args = fs::path(argsDir.path()) / "args";
  FakeChooser chooser(dest);
  std::ofstream(chooser.bin / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << args.string() << "'\necho '"
                                        << dest.string() << "'\n";
  HostProcess::Options opts;
  opts.password = kPassword;
  HostProcess host(opts);
  auto v = Channel::dial(host, "/ws");
  ASSERT_TRUE(v.ch);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(args);
    const std::string name = "file" + std::to_string(round) + ".txt";
    v.send({{"type", "upload-start"}, {"files", {{{"path", name}, {"size", 5}}}}});
    ASSERT_TRUE(v.next("upload-chooser"));
    auto ready = v.next("upload-ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["destDir"], dest.string());
    const std::string shownOn = readFile(args);
    const std::string lastFolder = "--filename\n" + dest.string() + "/\n";
    EXPECT_EQ(shownOn.ends_with(lastFolder), round == 1) << shownOn;
    uploadChunks(host, (*ready)["sessionId"], "hello");
    v.send({{"type", "upload-done"}, {"sessionId", (*ready)["sessionId"]}});
    auto done = v.next("upload-complete");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (json{{"type", "upload-complete"}, {"sessionId", (*ready)["sessionId"]}, {"destDir", dest.string()},
                           {"saved", 1}, {"skipped", 0}}));
    EXPECT_EQ(readFile(dest / name), "hello");
  }
  const std::string ini = readFile(fs::path(host.configDir()) / "vormel.ini");
  EXPECT_NE(ini.find("last_upload_folder = " + dest.string()), std::string::npos) << ini;
}

TEST(TransferHost, PasteboardChangeReachesTheViewer) {
  HostProcess::Options opts;
  opts.password = kPassword;
  HostProcess host(opts);
  auto v = Channel::dial(host, "/ws");
  ASSERT_TRUE(v.ch);
  ASSERT_TRUE(v.next("ime")) << "the clipboard monitor has started";
  // A crop writes the pasteboard on the host; the monitor notices the
  // change and pushes it like any copy made on the host.
  const auto sent = Clock::now();
  v.send({{"type", "crop-clipboard"}, {"x", 8}, {"y", 16}, {"w", 64}, {"h", 32}});
  auto result = v.next("action-result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true) << (*result)["message"];
  auto clip = v.next("clipboard");
  ASSERT_TRUE(clip);
  const auto took = Clock::now() - sent;
  auto png = crypto::base64Decode((*clip)["image"].get<std::string>());
  ASSERT_TRUE(png);
  auto img = input::decodePNG(*png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 64);
  EXPECT_EQ(img->height, 32);
  EXPECT_EQ((*clip)["files"], json::array());
  std::printf("pasteboard change to viewer: %.1f ms (crop request to clipboard push)\n",
              std::chrono::duration<double, std::milli>(took).count());

  // The viewer's own value is not pushed back; a request pushes it.
  v.send({{"type", "clipboard-set"}, {"text", "from the viewer"}});
  v.send({{"type", "clipboard-request"}});
  auto pushed = v.next("clipboard");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["text"], "from the viewer");
}

}  // namespace
}  // namespace vormel
