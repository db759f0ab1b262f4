// Simple transfers: the session map and its expiry, conflict questions,
// assembly of uploaded chunks into real folders, and chunk connections over
// a real handshake.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "host/config.h"
#include "protocol/handshake.h"
#include "protocol/secure_channel.h"
#include "host/context.h"
#include "host/transfer/transfer.h"
#include "support/bare_host.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A clock that jumps to the deadline of any wait: a question nobody answers
// times out at once, and the time it would have taken is visible in now().
class JumpClock : public Clock {
 public:
  time_point now() override { return t_; }
  bool waitUntil(std::condition_variable_any&, std::unique_lock<std::mutex>&, time_point deadline, std::stop_token,
                 const std::function<bool()>& wake) override {
    if (deadline > t_) t_ = deadline;
    return wake();
  }
  void advance(std::chrono::seconds d) { t_ += d; }
  time_point start() const { return start_; }

 private:
  time_point start_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  time_point t_ = start_;
};

// A host whose clock jumps.
struct ClockGuard {
  std::shared_ptr<JumpClock> clock = std::make_shared<JumpClock>();
  HostContext host = [this] {
    HostContext h;
    h.clock = clock;
    return h;
  }();
};

using testing::TempDir;

// Replaces existing content. The temporary stream closes at the end of its statement, so the bytes
// can be read back as soon as this returns.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeChunk(const TransferSession& ts, int file, int chunk, std::string_view content) {
  writeFile(fs::path(ts.tempDir) / std::to_string(file) / std::to_string(chunk), content);
}

TEST(TransferSessions, MapAndExpiry) {
  ClockGuard g;
  TempDir dest;
  auto up = createUploadSession(g.host, {{"a.txt", 1}, {"b.txt", 2}}, dest.path(), nullptr);
  ASSERT_TRUE(up);
  const std::string tmp = (*up)->tempDir;
  EXPECT_EQ((*up)->id.size(), 16u);
  EXPECT_EQ((*up)->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fs::path(tmp).filename().string().starts_with("vormel-upload-" + (*up)->id));
  EXPECT_TRUE(fs::is_directory(fs::path(tmp) / "1"));
  EXPECT_EQ(fs::status(fs::path(tmp) / "0").permissions() & fs::perms::all, fs::perms::owner_all);

  g.clock->advance(100s);
  auto down = createDownloadSession(g.host, {{"f", 1}}, {"/etc/hostname"}, nullptr);
  EXPECT_EQ(getTransferSession(down->id), down);

  expireTransferSessions(g.clock->start() + 599s);
  EXPECT_TRUE(getTransferSession((*up)->id));
  expireTransferSessions(g.clock->start() + 600s);
  EXPECT_FALSE(getTransferSession((*up)->id)) << "lifetime counts from creation";
  EXPECT_FALSE(fs::exists(tmp)) << "the staging folder goes with the session";
  EXPECT_TRUE(getTransferSession(down->id));
  expireTransferSessions(g.clock->start() + 700s);
  EXPECT_FALSE(getTransferSession(down->id));
  removeTransferSession("not-registered");  // harmless
}

// Destination with files named in `existing`; the upload names `names`.
struct ConflictRun {
  // In the order asked, which need not match file indices: files without a conflict raise no
  // question.
  std::vector<json> questions;
  // Indices into the uploaded names, copied out because the session is removed before the run
  // returns.
  std::set<int> skipped;
  // Virtual time spent in waits, read from JumpClock; the test itself does not sleep.
  std::chrono::steady_clock::duration waited{};
};

ConflictRun runConflicts(const std::vector<std::string>& names, const std::vector<std::string>& existing,
                         std::vector<std::string> replies, std::vector<std::string> early = {}) {
  ClockGuard g;
  TempDir dest;
  for (const auto& e : existing) writeFile(dest / e, "old content");
  std::vector<FileEntry> files;
  for (const auto& n : names) files.push_back({n, 42});
  ConflictRun run;
  std::shared_ptr<TransferSession> ts;
  // The viewer: answers each question from the script ("" = no answer).
  size_t next = 0;
  auto sender = [&](const json& msg) {
    run.questions.push_back(msg);
    if (next < replies.size() && !replies[next].empty()) {
      EXPECT_TRUE(ts->offerAnswer(replies[next]));
    }
    ++next;
    return true;
  };
  auto created = createUploadSession(g.host, files, dest.path(), sender);
  EXPECT_TRUE(created);
  ts = *created;
  for (size_t i = 0; i < early.size(); ++i) EXPECT_EQ(ts->offerAnswer(early[i]), i == 0) << "one slot";
  ts->checkDuplicates();
  run.skipped = ts->skipFiles;
  run.waited = g.clock->now() - g.clock->start();
  removeTransferSession(ts->id);
  return run;
}

TEST(TransferConflicts, AnswersAndStickyChoices) {
  // skip, overwrite and unknown answers per file.
  auto r = runConflicts({"a", "b", "c", "d"}, {"a", "b", "d"}, {"skip", "overwrite", "whatever"});
  // "c" does not exist at the destination, so the third reply goes to "d", at index 3.
  ASSERT_EQ(r.questions.size(), 3u);
  // The session id is compared with itself because it differs per run. Comparing the whole object
  // still proves that no other keys are sent.
  EXPECT_EQ(r.questions[0], json({{"type", "file-exists"}, {"sessionId", r.questions[0]["sessionId"]},
                                  {"path", "a"}, {"existingSize", 11}, {"newSize", 42}}));
  EXPECT_EQ(r.questions[1]["path"], "b");
  EXPECT_EQ(r.questions[2]["path"], "d");
  // Only "a" is skipped. The unknown answer "whatever" has the same effect as "overwrite" on "d".
  EXPECT_EQ(r.skipped, (std::set<int>{0}));

  // skip-all: every later file is skipped unasked, even ones not there.
  r = runConflicts({"a", "b", "new", "c"}, {"a", "b", "c"}, {"skip-all"});
  EXPECT_EQ(r.questions.size(), 1u);
  // Index 2 is "new", which had no conflict of its own.
  EXPECT_EQ(r.skipped, (std::set<int>{0, 1, 2, 3}));

  // overwrite-all: nothing skipped, nothing more asked.
  r = runConflicts({"a", "b", "c"}, {"a", "b", "c"}, {"overwrite-all"});
  EXPECT_EQ(r.questions.size(), 1u);
  EXPECT_TRUE(r.skipped.empty());

  // Nested destination paths are looked up as such.
  r = runConflicts({"sub/x.txt"}, {"sub/x.txt"}, {"skip"});
  EXPECT_EQ(r.questions.size(), 1u);
}

// "b" has no conflict, so the questions concern indices 0 and 2. Silence on "a" skips that file
// alone and sets no lasting choice, and "c" is then answered without a wait, which keeps the total
// at 30 s.
TEST(TransferConflicts, SilenceSkipsAfterThirtySecondsAndAsksAgain) {
  auto r = runConflicts({"a", "b", "c"}, {"a", "c"}, {"", "overwrite"});
  ASSERT_EQ(r.questions.size(), 2u) << "the next existing file is asked about again";
  EXPECT_EQ(r.skipped, (std::set<int>{0}));
  EXPECT_EQ(r.waited, 30s);
}

TEST(TransferConflicts, AnswerSentBeforeTheQuestionIsUsedAndASecondIsDropped) {
  auto r = runConflicts({"a", "b"}, {"a", "b"}, {"", ""}, {"skip", "overwrite"});
  ASSERT_EQ(r.questions.size(), 2u);
  EXPECT_EQ(r.skipped, (std::set<int>{0, 1})) << "first file: the early skip; second: no answer";
  // One wait, not two: the early answer settles the first question at no cost, and only the second
  // runs its full 30 s. A total of 60 s would mean the early answer was lost.
  EXPECT_EQ(r.waited, 30s);
}

TEST(TransferAssembly, ChunksInOrderUntilTheFirstGap) {
  TempDir dest;
  auto ts = *createUploadSession(testing::bareHost(), {{"whole.bin", 9}, {"dir/gap.bin", 9}, {"skipped.bin", 3}}, dest.path(),
                                 nullptr);
  writeChunk(*ts, 0, 0, "abc");
  writeChunk(*ts, 0, 2, "ghi");
  writeChunk(*ts, 0, 1, "def");
  writeChunk(*ts, 1, 0, "first");
  writeChunk(*ts, 1, 2, "third");  // chunk 1 never arrived
  writeChunk(*ts, 2, 0, "no");
  ts->skipFiles.insert(2);
  writeFile(dest / "skipped.bin", "kept");
  testing::LogCapture logs;
  auto written = assembleUpload(*ts);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, (std::vector<std::string>{dest / "whole.bin", dest / "dir/gap.bin"}));
  EXPECT_EQ(readFile(dest / "whole.bin"), "abcdefghi");
  EXPECT_EQ(readFile(dest / "dir/gap.bin"), "first");
  EXPECT_EQ(readFile(dest / "skipped.bin"), "kept");
  EXPECT_TRUE(logs.has("skipping file 2: skipped.bin"));
  removeTransferSession(ts->id);
}

TEST(TransferAssembly, EntriesNeverLeaveTheDestination) {
  TempDir root;
  const fs::path dest = root / "dest";
  const fs::path outside = root / "outside";
  fs::create_directories(dest);
  fs::create_directories(outside);
  fs::create_symlink(outside, dest / "link");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"../escape.txt", "leads outside the destination folder"},
      {"a/../../escape.txt", "leads outside the destination folder"},
      {(outside / "abs.txt").string(), "is absolute"},
      {"link/escape.txt", "is a symbolic link"},
      {"", "upload path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ts = *createUploadSession(testing::bareHost(), {{c.path, 4}}, dest.string(), nullptr);
    writeChunk(*ts, 0, 0, "evil");
    auto written = assembleUpload(*ts);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message().find(c.error), std::string::npos) << written.error().message();
    removeTransferSession(ts->id);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root / "escape.txt"));

  // A symbolic link as the target itself is not followed either.
  fs::create_symlink(outside / "victim.txt", dest / "target.txt");
  auto ts = *createUploadSession(testing::bareHost(), {{"target.txt", 4}}, dest.string(), nullptr);
  writeChunk(*ts, 0, 0, "evil");
  auto written = assembleUpload(*ts);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("create " + (dest / "target.txt").string() + ": "));
  EXPECT_FALSE(fs::exists(outside / "victim.txt"));
  removeTransferSession(ts->id);
}

// A host chunk connection over an in-memory pipe with a real handshake.
struct ChunkConn {
  std::unique_ptr<protocol::SecureChannel> viewer;
  // Declared after viewer, so it is destroyed first and joins while the channel is still open. The
  // thread function takes no stop token, so serveTransfer has to return by itself after the
  // exchange.
  std::jthread host;

  static ChunkConn open(const HostContext& host) {
    auto [a, b] = testing::PipeConn::makePair();
    ChunkConn c;
    c.host = std::jthread([&host, conn = std::shared_ptr<net::MessageConn>(std::move(a))]() mutable {
      serveTransfer(host, std::unique_ptr<net::MessageConn>(new Forward(conn)));
    });
    auto ch = protocol::performHandshakeClient(std::move(b), "pw");
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().message());
    c.viewer = std::move(*ch);
    c.viewer->setReadDeadline(net::MessageConn::Clock::now() + 20s);
    return c;
  }
  // Sends a header (and a body for uploads); the reply message.
  net::Message exchange(const std::string& header, std::optional<std::string> body = std::nullopt) {
    (void)viewer->writeMessage(net::kTextMessage, crypto::bytesOf(header));
    if (body) (void)viewer->writeMessage(net::kBinaryMessage, crypto::bytesOf(*body));
    auto m = viewer->readMessage();
    EXPECT_TRUE(m);
    return m ? *m : net::Message{};
  }

  // Moves ownership into the thread while keeping MessageConn's interface.
  struct Forward : net::MessageConn {
    explicit Forward(std::shared_ptr<net::MessageConn> c) : c(std::move(c)) {}
    Result<net::Message> readMessage() override { return c->readMessage(); }
    // This override hides the base class's other writeMessage overloads; the using-declaration
    // below brings them back.
    Status writeMessage(int t, std::span<const std::span<const uint8_t>> p) override { return c->writeMessage(t, p); }
    using net::MessageConn::writeMessage;
    void close() override { c->close(); }
    void setReadDeadline(Clock::time_point t) override { c->setReadDeadline(t); }
    void setWriteDeadline(Clock::time_point t) override { c->setWriteDeadline(t); }
    std::shared_ptr<net::MessageConn> c;
  };
};

std::string text(const net::Message& m) { return std::string(m.data.begin(), m.data.end()); }

// A host whose settings hold the password "pw".
struct PasswordFile {
  TempDir dir;
  HostContext host = [this] {
    writeFile(dir / "vormel.ini", "[auth]\npassword = pw\n");
    HostContext h;
    h.settings = Settings(dir / "vormel.ini");
    return h;
  }();
};

// Takes signed indices and any direction text so that invalid headers can be built too. Values
// beyond int are written as raw JSON in the tests.
std::string header(const std::string& id, int file, int chunk, const std::string& dir) {
  return json({{"sessionId", id}, {"fileIdx", file}, {"chunkIdx", chunk}, {"direction", dir}}).dump();
}

TEST(TransferChunks, DownloadEdges) {
  PasswordFile pw;
  TempDir d;
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  writeFile(d / "big.bin", big);
  writeFile(d / "empty.bin", "");
  std::vector<json> progress;
  auto ts = createDownloadSession(testing::bareHost(), {{"big.bin", 5 << 20}, {"empty.bin", 0}, {"gone", 1}},
                                  {d / "big.bin", d / "empty.bin",
                                   (d / "missing")},
                                  [&](const json& m) {
                                    progress.push_back(m);
                                    return true;
                                  });
  net::Message c0 = ChunkConn::open(pw.host).exchange(header(ts->id, 0, 0, "download"));
  EXPECT_EQ(c0.type, net::kBinaryMessage);
  EXPECT_EQ(std::string(c0.data.begin(), c0.data.end()), big.substr(0, 4194304));
  net::Message c1 = ChunkConn::open(pw.host).exchange(header(ts->id, 0, 1, "download"));
  EXPECT_EQ(std::string(c1.data.begin(), c1.data.end()), big.substr(4194304));
  struct Case {
    std::string header;
    std::string reply;
  } cases[] = {
      {header(ts->id, 0, 2, "download"), R"({"error":"read failed"})"},
      {header(ts->id, 1, 0, "download"), R"({"error":"read failed"})"},
      {header(ts->id, 2, 0, "download"), R"({"error":"open failed"})"},
      {header(ts->id, 3, 0, "download"), R"({"error":"invalid fileIdx"})"},
      {header(ts->id, -1, 0, "download"), R"({"error":"invalid fileIdx"})"},
      // Indices beyond any integer type are still indices, just invalid ones.
      {R"({"sessionId":")" + ts->id + R"(","fileIdx":2147483648,"chunkIdx":0,"direction":"download"})",
       R"({"error":"invalid fileIdx"})"},
      {R"({"sessionId":")" + ts->id + R"(","fileIdx":18446744073709551615,"chunkIdx":0,"direction":"download"})",
       R"({"error":"invalid fileIdx"})"},
      {R"({"sessionId":")" + ts->id + R"(","fileIdx":-9223372036854775808,"chunkIdx":0,"direction":"download"})",
       R"({"error":"invalid fileIdx"})"},
      {R"({"sessionId":")" + ts->id + R"(","fileIdx":1e300,"chunkIdx":0,"direction":"download"})",
       R"({"error":"invalid fileIdx"})"},
      {R"({"sessionId":")" + ts->id + R"(","fileIdx":0.5,"chunkIdx":0,"direction":"download"})",
       R"({"error":"invalid header"})"},
      {R"({"sessionId":")" + ts->id + R"(","fileIdx":"0","chunkIdx":0,"direction":"download"})",
       R"({"error":"invalid header"})"},
      {header(ts->id, 0, 0, "DOWNLOAD"), R"({"error":"invalid direction"})"},
      {header("0000000000000000", 0, 0, "download"), R"({"error":"session not found"})"},
      {"not json", R"({"error":"invalid header"})"},
      {R"({"sessionId":5})", R"({"error":"invalid header"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(text(ChunkConn::open(pw.host).exchange(c.header)), c.reply);
  }
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1], json({{"type", "transfer-progress"}, {"sessionId", ts->id}, {"fileIdx", 0}, {"chunkIdx", 1},
                               {"bytesTransferred", 1048576}, {"chunkSize", 1048576}, {"state", "done"}}));
  removeTransferSession(ts->id);
}

TEST(TransferChunks, UploadChunksAreStagedLastCopyWins) {
  PasswordFile pw;
  TempDir dest;
  auto ts = *createUploadSession(testing::bareHost(), {{"up.txt", 6}}, dest.path(), nullptr);
  EXPECT_EQ(text(ChunkConn::open(pw.host).exchange(header(ts->id, 0, 1, "upload"), "stale")), R"({"ok":true})");
  EXPECT_EQ(text(ChunkConn::open(pw.host).exchange(header(ts->id, 0, 1, "upload"), "def")), R"({"ok":true})");
  EXPECT_EQ(text(ChunkConn::open(pw.host).exchange(header(ts->id, 0, 0, "upload"), "abc")), R"({"ok":true})");
  EXPECT_EQ(text(ChunkConn::open(pw.host).exchange(header(ts->id, 1, 0, "upload"), "x")), R"({"error":"invalid fileIdx"})");
  auto down = createDownloadSession(testing::bareHost(), {{"f", 1}}, {"/etc/hostname"}, nullptr);
  EXPECT_EQ(text(ChunkConn::open(pw.host).exchange(header(down->id, 0, 0, "upload"), "x")), R"({"error":"write failed"})");
  ASSERT_TRUE(assembleUpload(*ts));
  EXPECT_EQ(readFile(dest / "up.txt"), "abcdef");
  removeTransferSession(ts->id);
  removeTransferSession(down->id);
}

}  // namespace
}  // namespace vormel::host
