// The sending side: chunk frames from real files, the lane loop's window of
// unacknowledged chunks, acknowledgement handling, pauses, lost lanes and
// unreadable files.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "bulk_test_util.h"
#include "base/crypto.h"
#include "bulk/errors.h"
#include "bulk/lane.h"
#include "bulk/sender.h"

namespace vormel::bulk {
namespace {

using testing::MemConn;
using testing::TempDir;

constexpr uint32_t kChunk = kMinChunkSize;

// Files under dir, named f0, f1, ... with the given sizes; the manifest
// resolves paths below dir.
struct Source {
  TempDir dir;
  Manifest manifest;
  std::vector<std::string> content;

  explicit Source(std::vector<int64_t> sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "f" + std::to_string(i);
      content.push_back(testing::randomBytes(static_cast<size_t>(sizes[i]), static_cast<uint32_t>(i + 1)));
      testing::writeFile(dir / name, content.back());
      manifest.files.push_back({static_cast<uint32_t>(i), name, sizes[i], 1700000000});
    }
  }
  std::unique_ptr<Sender> sender() {
    return std::make_unique<Sender>("job-0001", manifest, kChunk,
                                    [this](const FileEntry& f) { return dir / f.path; });
  }
};

// The receiving end of a lane, driven by the test: reads a frame, checks it
// against the source and answers with a chosen status.
struct Peer {
  std::unique_ptr<MemConn> conn;
  Result<ChunkFrame> frame = fail("none");
  Bytes raw;

  Result<ChunkFrame> read() {
    auto msg = conn->readMessage();
    if (!msg) return fail(msg.error());
    raw = std::move(*msg);
    return decodeChunk(raw);
  }
  void ack(AckStatus st, ChunkRef ref) { ASSERT_TRUE(conn->writeMessage(encodeAck({st, ref.fileIdx, ref.chunkIdx}))); }
};

TEST(BulkSender, LaneKeepsAWindowAndDeliversEverything) {
  // 4 + 1 + 0 + 3 chunks: the empty file never produces a frame.
  Source src({3 * kChunk + 100, kChunk, 0, 2 * kChunk + 1});
  auto s = src.sender();
  s->applyHave(Have{});
  EXPECT_EQ(s->progress(), (Progress{0, 6 * kChunk + 101, 0, 4}));

  auto [mine, theirs] = MemConn::pair();
  std::atomic<int> writes = 0, acks = 0, maxOutstanding = 0;
  mine->onWrite = [&](Bytes&) {
    int out = ++writes - acks.load();
    EXPECT_LE(out, 4);
    maxOutstanding = std::max(maxOutstanding.load(), out);
  };
  theirs->onWrite = [&](Bytes&) { ++acks; };

  std::jthread lane([&, conn = mine.get()] { EXPECT_TRUE(runSenderLane(Context(), *conn, 0, *s, 4)); });
  Peer peer{std::move(theirs)};
  std::map<std::pair<uint32_t, uint32_t>, std::string> got;
  const int total = 8;
  while (static_cast<int>(got.size()) < total) {
    // Hold acknowledgements until a full window is out, then release them.
    std::vector<ChunkRef> batch;
    while (batch.size() < 4 && got.size() + batch.size() < total) {
      auto f = peer.read();
      ASSERT_TRUE(f) << f.error().message();
      auto hash = hashPayload(f->payload);
      ASSERT_TRUE(hash && *hash == f->hash);
      got[{f->fileIdx, f->chunkIdx}] = std::string(f->payload.begin(), f->payload.end());
      batch.push_back({f->fileIdx, f->chunkIdx});
    }
    for (ChunkRef r : batch) peer.ack(kAckOk, r);
  }
  lane.join();  // the lane ends by itself once everything is acknowledged
  EXPECT_EQ(maxOutstanding, 4);
  EXPECT_EQ(writes, total);
  for (auto& [key, payload] : got) {
    EXPECT_EQ(payload, src.content[key.first].substr(size_t{key.second} * kChunk, kChunk));
  }
  EXPECT_TRUE(s->done());
  EXPECT_EQ(s->progress(), (Progress{6 * kChunk + 101, 6 * kChunk + 101, 3, 4}));
  EXPECT_TRUE(s->failedFileErrors().empty());
}

TEST(BulkSender, HaveDecidesWhatIsSentAndWhenTheSenderIsDone) {
  Source src({2 * kChunk, 2 * kChunk});
  auto s = src.sender();
  std::vector<uint8_t> buf;
  // Before a have: nothing to send, never done.
  auto none = s->nextChunk(0, buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(s->done());

  // Everything held: done at once, and a lane attached now ends cleanly.
  s->applyHave(Have{{}, {{0, 1}}});
  EXPECT_TRUE(s->done());
  EXPECT_EQ(s->progress().bytesDone, 4 * kChunk);
  auto [mine, theirs] = MemConn::pair();
  EXPECT_TRUE(runSenderLane(Context(), *mine, 0, *s, 4));

  // A partial have: only the missing chunk goes out, and held bytes count.
  Bitmap held = newBitmap(2);
  held.set(0);
  Have partial;
  partial.files.push_back({1, crypto::base64Encode(held.bytes())});
  partial.done.push_back({0, 0});
  s->applyHave(partial);
  EXPECT_EQ(s->progress().bytesDone, 3 * kChunk);
  auto one = s->nextChunk(0, buf);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->ref, (ChunkRef{1, 1}));
  EXPECT_EQ((*one)->frame.size(), kChunkHeaderLen + kChunk);
  auto more = s->nextChunk(0, buf);
  EXPECT_FALSE(more->has_value());
}

TEST(BulkSender, PausedAckEndsTheLaneAndItsChunksGoBack) {
  Source src({4 * kChunk});
  auto s = src.sender();
  s->applyHave(Have{});
  auto [mine, theirs] = MemConn::pair();
  Status result;
  std::jthread lane([&, conn = mine.get()] { result = runSenderLane(Context(), *conn, 0, *s, 4); });
  Peer peer{std::move(theirs)};
  auto first = peer.read();
  ASSERT_TRUE(first);
  peer.ack(kAckPaused, {first->fileIdx, first->chunkIdx});
  lane.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kErrReceiverPaused));
  EXPECT_EQ(result.error().message(), "bulk: receiver paused");

  // Every chunk is queued again, in order, for the next lane.
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < 4; ++i) {
    auto n = s->nextChunk(1, buf);
    ASSERT_TRUE(n && n->has_value());
    EXPECT_EQ((*n)->ref, (ChunkRef{0, i}));
  }
}

TEST(BulkSender, ChunksOfALostLaneAreSentOnAnother) {
  Source src({5 * kChunk, kChunk + 7});
  auto s = src.sender();
  s->applyHave(Have{});

  // Lane 0 (window 3) gets three frames out; once the first is
  // acknowledged a fourth follows, then its peer vanishes.
  auto [c0, p0] = MemConn::pair();
  Status lost;
  std::jthread lane0([&, conn = c0.get()] { lost = runSenderLane(Context(), *conn, 0, *s, 3); });
  Peer peer0{std::move(p0)};
  std::vector<ChunkRef> seen0;
  auto read0 = [&] {
    auto f = peer0.read();
    ASSERT_TRUE(f);
    seen0.push_back({f->fileIdx, f->chunkIdx});
  };
  for (int i = 0; i < 3; ++i) read0();
  peer0.ack(kAckOk, seen0[0]);
  read0();
  (void)peer0.conn->close();
  lane0.join();
  EXPECT_FALSE(lost);

  // Lane 1 delivers the rest, beginning with what lane 0 had in flight. An
  // acknowledgement of lane 0 arriving late is ignored.
  EXPECT_FALSE(s->onAck({kAckOk, seen0[1].fileIdx, seen0[1].chunkIdx}));
  auto [c1, p1] = MemConn::pair();
  std::jthread lane1([&, conn = c1.get()] { EXPECT_TRUE(runSenderLane(Context(), *conn, 1, *s, 4)); });
  Peer peer1{std::move(p1)};
  std::vector<ChunkRef> seen1;
  for (int i = 0; i < 6; ++i) {
    auto f = peer1.read();
    ASSERT_TRUE(f);
    seen1.push_back({f->fileIdx, f->chunkIdx});
    peer1.ack(kAckOk, seen1.back());
  }
  lane1.join();
  EXPECT_EQ(std::vector<ChunkRef>(seen1.begin(), seen1.begin() + 3),
            std::vector<ChunkRef>(seen0.begin() + 1, seen0.end()));
  EXPECT_TRUE(s->done());
  EXPECT_EQ(s->progress().filesDone, 2u);
}

TEST(BulkSender, FailuresFromAcksAndFromTheSourceFailFiles) {
  Source src({2 * kChunk, 2 * kChunk, kChunk});
  std::filesystem::remove(src.dir / "f2");  // gone since the walk
  auto s = src.sender();
  s->applyHave(Have{});
  std::vector<uint8_t> buf;
  auto next = [&] {
    auto n = s->nextChunk(0, buf);
    EXPECT_TRUE(n && n->has_value());
    return (*n)->ref;
  };
  ChunkRef a = next();
  EXPECT_EQ(a, (ChunkRef{0, 0}));
  // A digest mismatch is retried: the same chunk comes next.
  EXPECT_FALSE(s->onAck({kAckHashMismatch, 0, 0}));
  EXPECT_EQ(next(), a);
  // A file failure from the receiver fails the file and drops its chunks.
  EXPECT_TRUE(s->onAck({kAckFileFailed, 0, 0}));
  EXPECT_EQ(next(), (ChunkRef{1, 0}));
  EXPECT_EQ(next(), (ChunkRef{1, 1}));
  // The missing source file fails on the way; nothing more is queued.
  auto end = s->nextChunk(0, buf);
  EXPECT_FALSE(end->has_value());
  EXPECT_FALSE(s->done());  // file 1 still in flight
  EXPECT_FALSE(s->onAck({kAckOk, 1, 0}));
  EXPECT_FALSE(s->onAck({kAckOk, 1, 1}));
  EXPECT_TRUE(s->done());
  EXPECT_EQ(s->failedFileErrors(), (std::vector<PathError>{{"f0", "permanent write error"},
                                                           {"f2", "permanent write error"}}));
}

TEST(BulkSender, BadAcknowledgementOrCancelledContextEndsTheLane) {
  Source src({3 * kChunk});
  auto s = src.sender();
  s->applyHave(Have{});
  {
    auto [mine, theirs] = MemConn::pair();
    Status result;
    std::jthread lane([&, conn = mine.get()] { result = runSenderLane(Context(), *conn, 0, *s, 4); });
    ASSERT_TRUE(theirs->readMessage());
    uint8_t junk[11] = {1};
    ASSERT_TRUE(theirs->writeMessage(junk));
    lane.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(kErrBadFrame));
  }
  {
    Context ctx;
    auto [mine, theirs] = MemConn::pair();
    Status result;
    std::jthread lane([&, conn = mine.get()] { result = runSenderLane(ctx, *conn, 0, *s, 1); });
    ASSERT_TRUE(theirs->readMessage());  // the lane now waits for an acknowledgement
    ctx.cancel();
    lane.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(kErrCancelled));
  }
  // Both lanes gave their chunks back.
  std::vector<uint8_t> buf;
  int queued = 0;
  while (auto n = s->nextChunk(2, buf)) {
    if (!n->has_value()) break;
    ++queued;
  }
  EXPECT_EQ(queued, 3);
}

TEST(BulkSender, SilentPeerEndsTheLaneAfterTheBoundAndItsChunksGoBack) {
  using namespace std::chrono_literals;
  // Two lanes of one sender: lane 0 is owed acknowledgements that never
  // come; lane 1 finds nothing left to send and waits for the job, in
  // which no acknowledgement arrives either. Both give up.
  Source src({3 * kChunk});
  auto s = src.sender();
  s->applyHave(Have{});
  auto [c0, p0] = MemConn::pair();
  auto [c1, p1] = MemConn::pair();
  Status owed, idle;
  std::jthread lane0([&, conn = c0.get()] { owed = runSenderLane(Context(), *conn, 0, *s, 4, 100ms); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p0->readMessage());  // every chunk is out on lane 0
  std::jthread lane1([&, conn = c1.get()] { idle = runSenderLane(Context(), *conn, 1, *s, 4, 100ms); });
  lane0.join();
  lane1.join();
  for (const Status* st : {&owed, &idle}) {
    ASSERT_FALSE(*st);
    EXPECT_TRUE(st->error().is(kErrNoProgress));
    EXPECT_EQ(st->error().message(), "bulk: no progress from the peer for 100 ms");
  }
  EXPECT_FALSE(p0->readMessage());  // the silent lane's connection is closed
  EXPECT_FALSE(s->done());
  // Lane 0's chunks are queued again for the next lane.
  std::vector<uint8_t> buf;
  int queued = 0;
  while (auto n = s->nextChunk(2, buf)) {
    if (!n->has_value()) break;
    ++queued;
  }
  EXPECT_EQ(queued, 3);
  EXPECT_EQ(errNoProgress(std::chrono::seconds(60)).message(), "bulk: no progress from the peer for 60 s");
}

TEST(BulkSender, AcknowledgementsKeepALaneAliveLongerThanTheBound) {
  using namespace std::chrono_literals;
  // With the bound in place, a lane whose peer answers every chunk
  // delivers everything and ends without an error.
  Source src({6 * kChunk});
  auto s = src.sender();
  s->applyHave(Have{});
  auto [mine, theirs] = MemConn::pair();
  Status result = fail("not run");
  std::jthread lane([&, conn = mine.get()] { result = runSenderLane(Context(), *conn, 0, *s, 1, 30s); });
  Peer peer{std::move(theirs)};
  for (int i = 0; i < 6; ++i) {
    auto f = peer.read();
    ASSERT_TRUE(f) << f.error().message();
    peer.ack(kAckOk, {f->fileIdx, f->chunkIdx});
  }
  lane.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_TRUE(s->done());
}

}  // namespace
}  // namespace vormel::bulk
