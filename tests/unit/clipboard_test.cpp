// Clipboard sync against an in-memory pasteboard: echo suppression, caps,
// viewer writes, crops and saving, through a real session and its writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "input/clipboard.h"
#include "input/pasteboard.h"
#include "platform/synthetic/pasteboard_memory.h"
#include "protocol/secure_channel.h"
#include "host/session.h"
#include "host/input/clipboard_sync.h"
#include "host/transfer/transfer.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

// The two ends only understand each other when they are built from the same key material and
// nonces with opposite client flags.
std::unique_ptr<protocol::SecureChannel> channel(std::unique_ptr<net::MessageConn> conn, bool client) {
  std::array<uint8_t, 32> shared{};
  std::array<uint8_t, 16> n{};
  return std::move(*protocol::newSecureChannel(std::move(conn), shared, "", n, n, client));
}

// A session on an in-memory connection with its writer running, and the
// viewer's end of the channel.
struct Fixture {
  std::shared_ptr<input::MemoryPasteboard> board = std::make_shared<input::MemoryPasteboard>();
  HostContext host;
  std::shared_ptr<Session> s;
  std::unique_ptr<protocol::SecureChannel> viewer;
  std::jthread writer;
  int markers = 0;

  Fixture() {
    host.desktop.clipboard = std::make_unique<input::Clipboard>(board, nullptr);
    auto [a, b] = testing::PipeConn::makePair();
    s = std::make_shared<Session>(host, channel(std::move(a), false), false);
    viewer = channel(std::move(b), true);
    writer = std::jthread([s = s] { s->writeLoop(); });
  }
  ~Fixture() {
    s->writeQueues().close();
    s->tasks().stopAndJoin();
    writer.join();
  }

  // Hands the message straight to the session on the test's own thread instead of through the
  // channel. Tests can therefore look at the pasteboard as soon as this returns.
  void send(const json& msg) { s->handleMessage(msg.dump()); }

  // The next message of one of the given types (others are skipped).
  json next(std::initializer_list<std::string_view> types) {
    // One deadline covers the whole call, so a stream of skipped messages cannot extend the wait.
    viewer->setReadDeadline(Clock::now() + 20s);
    for (;;) {
      auto m = viewer->readMessage();
      if (!m) {
        // ASSERT macros only work in functions returning void, so the failure is recorded here and
        // a null value returned, which also ends the loop in pushedBeforeMarker.
        ADD_FAILURE() << "no message: " << m.error().message();
        return json();
      }
      auto j = json::parse(m->data.begin(), m->data.end());
      for (auto t : types) {
        if (j["type"] == t) return j;
      }
    }
  }
  // The "clipboard" pushed before a marker queued now, or null when none.
  json pushedBeforeMarker() {
    // Messages leave in the order they were queued, so a push made earlier must arrive before this
    // marker. That proves the absence of a push without waiting for a timeout. The counter keeps
    // each marker distinct from earlier ones.
    std::string marker = "marker-" + std::to_string(++markers);
    s->writeJSON({{"type", marker}});
    json got;
    for (;;) {
      json j = next({"clipboard", marker});
      if (j.is_null() || j["type"] == marker) return got;
      // With several pushes before the marker, the last one is returned.
      got = j;
    }
  }
};

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

input::Image testImage(int w, int h) {
  input::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  // A fixed pattern that wraps at 256, so swapped or shifted bytes show up in a comparison: byte 5
  // is 35 + 1 = 36, byte 40 is 280 + 8 = 288, stored as 32.
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>(i * 7 + i / 5);
  return img;
}

// A PNG of the given size made of its header only (signature, IHDR, an
// empty IDAT): enough for the header check without megapixels of data.
std::vector<uint8_t> pngHeaderOnly(uint32_t w, uint32_t h) {
  auto crc = [](const std::vector<uint8_t>& d) {
    uint32_t c = 0xffffffffu;
    for (uint8_t b : d) {
      c ^= b;
      // One CRC-32 step, low bit first. 0u - (c & 1) is all ones when the low bit is set and zero
      // otherwise, so the polynomial is applied only for a set bit, without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return c ^ 0xffffffffu;
  };
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // PNG stores integers with the high byte first: 8001 is 0x1f41 and becomes 00 00 1f 41.
  auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
  };
  // The length field counts the data alone, while the CRC covers the type and the data. That is
  // why the type is joined to the data before the CRC is taken.
  auto chunk = [&](const char* type, std::vector<uint8_t> data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, crc(body));
  };
  std::vector<uint8_t> ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // Bit depth 8 and colour type 6 (RGBA), followed by the compression, filter and interlace
  // methods, each 0.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", {});
  chunk("IEND", {});
  return out;
}

TEST(ClipboardCodec, PNGRoundTripAndHeader) {
  auto img = testImage(37, 11);
  auto png = input::encodePNG(img);
  ASSERT_TRUE(png);
  auto back = input::decodePNG(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 37);
  EXPECT_EQ(back->height, 11);
  EXPECT_EQ(back->rgba, img.rgba);
  // The header must be readable although the file holds no pixel data, since the size check has to
  // come before any decoding.
  auto hdr = input::readPNGHeader(pngHeaderOnly(8001, 8000));
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->width, 8001u);
  EXPECT_FALSE(input::decodePNG(bytesOf("not a png at all")));
  auto cut = *png;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(input::decodePNG(cut));
}

TEST(ClipboardSync, ViewerValueIsNotEchoedUntilRequested) {
  Fixture f;
  f.send({{"type", "clipboard-set"}, {"text", "T"}});
  EXPECT_EQ(f.board->pbReadText(), "T");
  // The session notes the pasteboard's count after its own write, so that write does not look like
  // a change made on the host.
  EXPECT_EQ(f.s->state<ClipboardState>().lastClipSeq.load(), f.board->pbSequence());
  sendClipboard(*f.s, false);
  EXPECT_TRUE(f.pushedBeforeMarker().is_null()) << "the viewer's own value came back";

  f.board->setExternal("U", {});
  sendClipboard(*f.s, false);
  json u = f.pushedBeforeMarker();
  EXPECT_EQ(u["text"], "U");
  EXPECT_EQ(u["files"], json::array());
  EXPECT_FALSE(u.contains("sessionId"));
  EXPECT_FALSE(u.contains("image"));
  sendClipboard(*f.s, false);
  EXPECT_TRUE(f.pushedBeforeMarker().is_null()) << "one value pushed twice";

  // The pasteboard has changed since the last push and held U in between, so this is held back
  // because of its text and not because of an unchanged count.
  f.board->setExternal("T", {});
  sendClipboard(*f.s, false);
  EXPECT_TRUE(f.pushedBeforeMarker().is_null()) << "T is still the last value from the viewer";
  // An explicit request gets the value even though an ordinary push of it was just suppressed.
  f.send({{"type", "clipboard-request"}});
  EXPECT_EQ(f.pushedBeforeMarker()["text"], "T");

  f.board->setExternal("", {});
  f.send({{"type", "clipboard-request"}});
  EXPECT_TRUE(f.pushedBeforeMarker().is_null()) << "an empty pasteboard is not pushed";
}

TEST(ClipboardSync, MonitorPushesChangesMadeOnTheHost) {
  Fixture f;
  f.board->setExternal("before the session", {});
  startClipboardMonitor(*f.s);
  EXPECT_EQ(f.next({"ime"})["type"], "ime");
  // The monitor takes the count it starts from right after the "ime" push.
  while (f.s->state<ClipboardState>().lastClipSeq.load() != f.board->pbSequence()) std::this_thread::sleep_for(1ms);
  // Made any earlier, this change could be included in the count the monitor starts from and would
  // not be pushed. Had the older text been pushed, it would arrive first below and fail the
  // comparison.
  f.board->setExternal("copied on the host", {});
  json j = f.next({"clipboard"});
  EXPECT_EQ(j["text"], "copied on the host");
}

TEST(ClipboardSync, PasteWritesTextAndPostsTheKeystroke) {
  Fixture f;
  f.send({{"type", "paste"}, {"text", ""}});
  EXPECT_EQ(f.board->pastes(), 0);
  f.send({{"type", "paste"}, {"text", "pasted"}, {"files", json::array()}});
  EXPECT_EQ(f.board->pbReadText(), "pasted");
  EXPECT_EQ(f.board->pastes(), 1);
  EXPECT_EQ(f.s->state<ClipboardState>().lastClipSeq.load(), f.board->pbSequence());
  // Pasted text counts as a value from the viewer, just like clipboard-set, so it is not sent back
  // either.
  sendClipboard(*f.s, false);
  EXPECT_TRUE(f.pushedBeforeMarker().is_null());
}

TEST(ClipboardSync, PushCapsOnImageAndWireBudget) {
  // The image cap applies to raw bytes, the budget to the text plus the image in Base64. An image
  // at the cap encodes to 4 * 3495254 = 13981016 bytes, so without text it still fits the budget.
  constexpr size_t kCap = 10485760, kBudget = 15728640;
  struct Case {
    const char* name;
    size_t text, image;
    bool files;
    bool textSent, imageSent;
    const char* log;
  } cases[] = {
      {"image at the cap", 0, kCap, false, true, true, nullptr},
      {"image over the cap", 0, kCap + 1, false, false, false, "clipboard: image not sent (10485761 bytes > cap)"},
      {"text at the budget", kBudget, 0, false, true, false, nullptr},
      {"text over the budget", kBudget + 1, 3, false, false, false,
       "clipboard: text not sent (15728641 bytes over the 15728640 wire budget)"},
      {"text over the budget with files", kBudget + 1, 0, true, false, false, nullptr},
      // 3 bytes encode to 4: text + 4 = budget + 1.
      {"text and image over the budget", kBudget - 3, 3, false, true, false,
       "clipboard: image not sent (text 15728637 + image 4 over the 15728640 wire budget)"},
  };
  testing::TempDir tmp("clip-caps");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "f.txt") << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so no value remembered from the previous one can suppress a
    // push.
    Fixture f;
    testing::LogCapture logs;
    f.board->setExternal(std::string(c.text, 'a'), std::vector<uint8_t>(c.image, 0x42));
    if (c.files) f.board->setFiles({(dir / "f.txt").string()});
    sendClipboard(*f.s, true);
    json j = f.pushedBeforeMarker();
    // When neither text nor image may go and there are no files, no message is sent at all, not
    // even an empty one.
    if (!c.textSent && !c.imageSent && !c.files) {
      EXPECT_TRUE(j.is_null());
    } else {
      ASSERT_FALSE(j.is_null());
      // A push that goes out for its files still carries a "text" field, which is empty when the
      // text was left out.
      EXPECT_EQ(j["text"].get<std::string>().size(), c.textSent ? c.text : 0);
      EXPECT_EQ(j.contains("image"), c.imageSent);
      if (c.imageSent) {
        EXPECT_EQ(crypto::base64Decode(j["image"].get<std::string>())->size(), c.image);
      }
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(logs.has(c.log)) << c.log;
    }
  }
}

TEST(ClipboardSync, ViewerImagesAreCheckedBeforeTheyReachThePasteboard) {
  struct Case {
    const char* name;
    std::string image;
    bool written;
    const char* log;
  } cases[] = {
      {"8000 x 8000", crypto::base64Encode(pngHeaderOnly(8000, 8000)), true, nullptr},
      {"8001 x 8000", crypto::base64Encode(pngHeaderOnly(8001, 8000)), false,
       "clipboard-set: image dropped (8001x8000 over pixel cap)"},
      {"bad base64", "!!!!", false, "clipboard-set: bad base64 image: "},
      {"not a PNG", crypto::base64Encode(bytesOf("GIF89a......")), false, "clipboard-set: bad PNG: "},
      {"over the byte cap", crypto::base64Encode(std::vector<uint8_t>(10485761, 1)), false,
       "clipboard-set: image dropped (10485761 bytes > cap)"},
  };
  // 8000 x 8000 is 64000000 pixels and passes; one more column makes 64008000 and is dropped. The
  // accepted picture has no pixel data, so the check before writing rests on the header alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testing::LogCapture logs;
    f.send({{"type", "clipboard-set"}, {"text", "with image"}, {"image", c.image}});
    EXPECT_EQ(f.board->pbReadText(), "with image") << "the text is applied in every case";
    EXPECT_EQ(!f.board->pbReadImage().empty(), c.written);
    if (c.log != nullptr) {
      EXPECT_TRUE(logs.has(c.log)) << c.log;
    }
  }
  Fixture f;
  // An unchanged count shows that nothing was written, not even an empty value that would have
  // wiped what was there.
  const uint32_t seq = f.board->pbSequence();
  f.send({{"type", "clipboard-set"}, {"text", ""}, {"image", "!!!!"}});
  EXPECT_EQ(f.board->pbSequence(), seq) << "nothing left to write";
}

TEST(ClipboardSync, CopiedFilesBecomeADownloadSession) {
  testing::TempDir tmp("clip-files");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "gone.txt") << "soon deleted";
  std::ofstream(dir / "kept.bin") << "twelve bytes";
  Fixture f;
  f.board->setFiles({(dir / "gone.txt").string(), (dir / "kept.bin").string()});
  // The pasteboard still names this file when the push is built. It must be left out without
  // losing the other one.
  fs::remove(dir / "gone.txt");
  sendClipboard(*f.s, false);
  json j = f.pushedBeforeMarker();
  ASSERT_FALSE(j.is_null());
  // The viewer gets the bare file name and the size; the full path stays in the host's transfer
  // session.
  EXPECT_EQ(j["files"], json::parse(R"([{"path":"kept.bin","size":12}])"));
  auto ts = getTransferSession(j["sessionId"].get<std::string>());
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->direction, "download");
  EXPECT_EQ(ts->filePaths, std::vector<std::string>{(dir / "kept.bin").string()});
  // Pushes with files are never suppressed and each gets its own session.
  sendClipboard(*f.s, false);
  json again = f.pushedBeforeMarker();
  ASSERT_FALSE(again.is_null());
  EXPECT_NE(again["sessionId"], j["sessionId"]);
  // Sessions are looked up by id outside the fixture, so they would outlive it if they were not
  // removed here.
  removeTransferSession(j["sessionId"]);
  removeTransferSession(again["sessionId"]);
}

TEST(ClipboardSync, CropPutsTheRegionOnThePasteboard) {
  Fixture f;
  f.send({{"type", "crop-clipboard"}, {"x", 10}, {"Y", 20}, {"W", 0}, {"H", 5}});
  json fail = f.next({"action-result"});
  EXPECT_EQ(fail["req"], "crop-clipboard");
  EXPECT_EQ(fail["ok"], false);
  EXPECT_EQ(fail["message"], "SCScreenshotManager capture failed for display 0 region 10,20 0x5");

  f.send({{"type", "crop-clipboard"}, {"X", 3}, {"Y", 4}, {"W", 30}, {"H", 20}});
  json ok = f.next({"action-result"});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["message"], "");
  auto img = f.host.desktop.clipboard->image();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 30);
  EXPECT_EQ(img->height, 20);
  EXPECT_EQ(img->rgba[0], 3);  // the generated picture encodes its origin
  EXPECT_EQ(img->rgba[1], 4);

  // Sizes and origins past any screen are refused before any arithmetic.
  const json huge[] = {
      {{"type", "crop-clipboard"}, {"X", 0}, {"Y", 0}, {"W", 2147483647}, {"H", 2147483647}},
      {{"type", "crop-clipboard"}, {"X", 2147483000}, {"Y", 0}, {"W", 2000}, {"H", 10}},
      {{"type", "crop-clipboard"}, {"X", 0}, {"Y", -2147483648}, {"W", 10}, {"H", 10}},
  };
  for (const auto& m : huge) {
    f.send(m);
    json r = f.next({"action-result"});
    EXPECT_EQ(r["ok"], false) << m;
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("crop region out of range")) << r;
  }
}

TEST(ClipboardSave, NamesAndContent) {
  testing::TempDir tmp("clip-save");
  const fs::path dir = tmp.path();
  Fixture f;
  // Waits for the action-result, so the file can be read as soon as this returns.
  auto save = [&](const fs::path& p) {
    f.send({{"type", "save-clipboard-file"}, {"path", p.string()}});
    return f.next({"action-result"});
  };
  json empty = save(dir / "nothing");
  EXPECT_EQ(empty["ok"], false);
  EXPECT_EQ(empty["message"], "clipboard empty");

  f.board->setExternal("some text", {});
  json text = save(dir / "notes");
  EXPECT_EQ(text["message"], (dir / "notes.txt").string());
  std::ifstream in(dir / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "some text");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "notes.txt").c_str(), &st), 0);
  // No permission bit outside 0644 may be set. A stricter umask is fine: 0600 passes, while 0664
  // fails for its group write bit.
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);

  auto png = input::encodePNG(testImage(5, 4));
  f.board->setExternal("and text", *png);
  // Without an extension the content decides: .png for an image here, .txt for the text above. An
  // extension that is given, as in raw.dat below, is kept.
  json image = save(dir / "shot");
  EXPECT_EQ(image["ok"], true);
  EXPECT_EQ(image["message"], (dir / "shot.png").string());
  json dat = save(dir / "raw.dat");
  EXPECT_EQ(dat["message"], (dir / "raw.dat").string());
  std::ifstream datIn(dir / "raw.dat", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(datIn)), {});
  auto decoded = input::decodePNG(bytes);
  ASSERT_TRUE(decoded) << "an image wins over text, whatever the extension";
  EXPECT_EQ(decoded->width, 5);
}

}  // namespace
}  // namespace vormel::host
