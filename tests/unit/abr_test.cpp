#include <gtest/gtest.h>

#include "host/video/abr.h"

namespace vormel::host {
namespace {

TEST(Abr, BufferCongestionCutsOnlyAfterTheViewerPassesTheAnchor) {
  AbrController c(10000);
  AbrSignal s;
  s.bufferedBytes = 200000;  // above high = 187500
  s.sentSeq = 10;
  auto d = c.update(s);
  EXPECT_EQ(d.kbps, 8500);
  EXPECT_TRUE(d.changed);
  // Still congested, the viewer has not seen a picture after the cut.
  s.sentSeq = 11;
  s.clientSeq = 10;
  EXPECT_FALSE(c.update(s).changed);
  std::vector<int> cuts;
  for (uint32_t seq = 12; cuts.size() < 3; ++seq) {
    s.sentSeq = seq;
    s.clientSeq = seq;  // the viewer keeps up: every evaluation may cut
    if (auto r = c.update(s); r.changed) cuts.push_back(r.kbps);
  }
  EXPECT_EQ(cuts, (std::vector<int>{7225, 6141, 5219}));
}

TEST(Abr, WithoutViewerProgressACutWaitsMoreThanSixEvaluations) {
  AbrController c(10000);
  AbrSignal s;
  s.bufferedBytes = 200000;
  s.sentSeq = 1;
  c.update(s);
  int evaluations = 0;
  for (uint32_t seq = 2;; ++seq) {
    s.sentSeq = seq;
    ++evaluations;
    if (c.update(s).changed) break;
  }
  EXPECT_EQ(evaluations, 7);
  EXPECT_EQ(c.curKbps, 7225);
}

TEST(Abr, ThreeCalmEvaluationsRaiseTheRate) {
  struct Case {
    int ceiling, start, want;
  } cases[] = {{10000, 800, 1300}, {10000, 9800, 10000}, {10000, 4000, 4500}, {20000, 12000, 12600}};
  for (const auto& k : cases) {
    AbrController c(k.ceiling);
    c.curKbps = k.start;
    AbrSignal s;
    for (uint32_t seq = 1; seq <= 3; ++seq) {
      s.sentSeq = seq;
      auto d = c.update(s);
      EXPECT_EQ(d.changed, seq == 3) << k.start;
    }
    EXPECT_EQ(c.curKbps, k.want) << k.start;
  }
}

TEST(Abr, NeitherCongestedNorCalmHoldsAndStaticScreensChangeNothing) {
  AbrController c(10000);
  c.curKbps = 5000;
  AbrSignal s;
  s.sentSeq = 1;
  c.update(s);
  c.update({.sentSeq = 2});
  // queueMs 50 with samples: neither congested nor calm, the calm count resets.
  auto d = c.update({.queueMs = 50, .samples = 3, .sentSeq = 3});
  EXPECT_FALSE(d.changed);
  EXPECT_EQ(c.clearTicks, 0);
  // A reported queue of 500 ms without samples is no congestion.
  c.update({.queueMs = 500, .samples = 0, .sentSeq = 4});
  EXPECT_EQ(c.curKbps, 5000);
  // No new frames and an empty buffer: nothing moves, however long.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(c.update({.sentSeq = 4}).changed);
  EXPECT_EQ(c.clearTicks, 1);
  // Viewer queue above 80 ms cuts; the floor holds.
  c.curKbps = 900;
  d = c.update({.queueMs = 120, .samples = 2, .sentSeq = 5});
  EXPECT_EQ(d.kbps, 800);
}

// At low rates the channel's limit (at least 65536 bytes) is below the
// buffer threshold (at least 131072): a P-frame turned away by a full buffer
// counts as congestion, else the rate would never come down.
TEST(Abr, ChannelDropsCutBelowTheBufferThreshold) {
  AbrController c(2000);
  EXPECT_FALSE(c.update({.sentSeq = 1, .bufferedBytes = 75000}).changed);
  auto d = c.update({.sentSeq = 2, .bufferedBytes = 75000, .channelDrops = 1});
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(d.kbps, 1700);
  // Drops count even without a new picture since the last evaluation.
  for (int i = 0; i < 7; ++i) c.update({.sentSeq = 2, .channelDrops = 2});
  EXPECT_EQ(c.curKbps, 1445);
}

}  // namespace
}  // namespace vormel::host
