// The chunk scheduler: queue order from manifest and have, retries, file
// failures, lost lanes, late acknowledgements, and concurrent lanes.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "bulk/scheduler.h"

namespace vormel::bulk {
namespace {

constexpr uint32_t kChunk = 65536;

std::vector<FileEntry> files(std::vector<int64_t> chunks) {
  std::vector<FileEntry> out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    out.push_back({static_cast<uint32_t>(i), "f" + std::to_string(i), chunks[i] * kChunk, 0});
  }
  return out;
}

std::vector<ChunkRef> drain(Scheduler& s, int lane = 0) {
  std::vector<ChunkRef> out;
  while (auto r = s.next(lane)) out.push_back(*r);
  return out;
}

TEST(BulkScheduler, QueueFollowsManifestAndHave) {
  auto fs = files({3, 2, 0});
  Scheduler all(fs, kChunk, Have{});
  EXPECT_EQ(all.remaining(), 5u);
  EXPECT_EQ(drain(all), (std::vector<ChunkRef>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}));
  EXPECT_EQ(all.remaining(), 5u);  // all in flight

  Bitmap held = newBitmap(2);
  held.set(0);
  Have have{{{1, crypto::base64Encode(held.bytes())}}, {{0, 0}}};
  Scheduler rest(fs, kChunk, have);
  EXPECT_EQ(drain(rest), (std::vector<ChunkRef>{{1, 1}}));

  // A bitmap that does not decode or fit sends the file whole; overlapping
  // and unordered ranges still mark their files done.
  Have odd{{{0, "not base64"}, {1, "AQE="}}, {{2, 2}, {1, 1}, {1, 0}}};
  Scheduler whole(files({2, 2, 1}), kChunk, odd);
  EXPECT_EQ(drain(whole), (std::vector<ChunkRef>{{0, 0}, {0, 1}}));
  Have firstWins{{{0, "Aw=="}, {0, "AA=="}}, {}};
  Scheduler first(files({2}), kChunk, firstWins);
  EXPECT_EQ(first.remaining(), 0u);
}

TEST(BulkScheduler, TransientFailuresRetryThenFailTheFile) {
  Scheduler s(files({3, 1}), kChunk, Have{});
  ASSERT_EQ(s.next(0), (ChunkRef{0, 0}));
  ASSERT_EQ(s.next(1), (ChunkRef{0, 1}));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_TRUE(s.nack({0, 1}, true));
    EXPECT_EQ(s.next(1), (ChunkRef{0, 1})) << attempt;  // the very next chunk handed out
  }
  EXPECT_FALSE(s.nack({0, 1}, true));
  EXPECT_EQ(s.failedFiles(), (std::map<uint32_t, std::string>{{0, "chunk 1 failed 3 times"}}));
  // (0,0) in flight and (0,2) queued are gone; file 1 goes on.
  EXPECT_EQ(s.remaining(), 1u);
  EXPECT_FALSE(s.ack({0, 0}));
  EXPECT_EQ(drain(s), (std::vector<ChunkRef>{{1, 0}}));
  EXPECT_TRUE(s.ack({1, 0}));
  EXPECT_EQ(s.remaining(), 0u);
}

TEST(BulkScheduler, PermanentFailureKeepsTheFirstReason) {
  Scheduler s(files({2}), kChunk, Have{});
  auto a = s.next(0);
  auto b = s.next(0);
  EXPECT_FALSE(s.nack(*a, false));
  EXPECT_EQ(s.failedFiles().at(0), "permanent write error");
  EXPECT_TRUE(s.nack(*b, true));  // no longer in flight: nothing changes
  EXPECT_EQ(s.failedFiles().at(0), "permanent write error");
  EXPECT_EQ(s.remaining(), 0u);  // a scheduler whose every file failed is done

  // A file already failed: another chunk's failure report returns false.
  Scheduler t(files({4}), kChunk, Have{});
  auto c0 = t.next(0);
  auto c1 = t.next(1);
  t.laneLost(1);
  auto again = t.next(2);
  ASSERT_EQ(again, c1);
  EXPECT_FALSE(t.nack(*c0, false));
  EXPECT_TRUE(t.nack(*again, true));  // dropped with its file: not in flight
  EXPECT_EQ(t.failedFiles().size(), 1u);
  EXPECT_FALSE(t.next(0).has_value());
}

TEST(BulkScheduler, LostLaneChunksGoFirstInOrder) {
  Scheduler s(files({8, 7}), kChunk, Have{});
  for (int i = 0; i < 7; ++i) s.next(0);      // (0,0)..(0,6)
  ASSERT_EQ(s.next(2), (ChunkRef{0, 7}));
  for (int i = 0; i < 5; ++i) s.next(0);      // (1,0)..(1,4)
  ASSERT_EQ(s.next(2), (ChunkRef{1, 5}));
  EXPECT_EQ(s.laneLost(2), 2);
  EXPECT_EQ(s.laneLost(2), 0);
  // A late acknowledgement of a chunk put back changes nothing: it is sent again.
  EXPECT_FALSE(s.ack({0, 7}));
  EXPECT_EQ(s.remaining(), 15u);
  EXPECT_EQ(drain(s, 3), (std::vector<ChunkRef>{{0, 7}, {1, 5}, {1, 6}}));
  EXPECT_TRUE(s.ack({0, 7}));
  EXPECT_EQ(s.remaining(), 14u);
}

TEST(BulkScheduler, ConcurrentLanesDeliverEveryChunkOnce) {
  Scheduler s(files({50, 1, 70, 30}), kChunk, Have{});
  std::vector<std::vector<ChunkRef>> got(4);
  std::mutex mu;
  std::set<ChunkRef> retried;
  {
    std::vector<std::jthread> lanes;
    for (int lane = 0; lane < 4; ++lane) {
      lanes.emplace_back([&, lane] {
        while (auto r = s.next(lane)) {
          // Every third chunk fails once for a passing reason first.
          bool firstTry;
          {
            std::lock_guard lock(mu);
            firstTry = retried.insert(*r).second;
          }
          if (r->chunkIdx % 3 == 0 && firstTry) {
            EXPECT_TRUE(s.nack(*r, true));
            continue;
          }
          if (s.ack(*r)) got[lane].push_back(*r);
        }
      });
    }
  }
  std::set<ChunkRef> seen;
  size_t total = 0;
  for (const auto& v : got) {
    total += v.size();
    seen.insert(v.begin(), v.end());
  }
  EXPECT_EQ(total, 151u);
  EXPECT_EQ(seen.size(), 151u);
  EXPECT_EQ(s.remaining(), 0u);
  EXPECT_TRUE(s.failedFiles().empty());
}

}  // namespace
}  // namespace vormel::bulk
