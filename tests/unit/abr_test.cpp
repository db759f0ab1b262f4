#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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

// A viewer that falls behind the stream is sent fewer pictures than it
// decoded (a quarter fewer at least, half at most at once); a long wait
// alone, with the viewer keeping up, is no reason.
TEST(Abr, AViewerBehindGetsFewerPicturesThanItDecodes) {
  struct Case {
    const char* what;
    AbrSignal s;
    int fps;  // after the first evaluation (the sent rate not yet measured)
  } cases[] = {
      {"standing queue, decoding 40 a second", {.queueMs = 200, .samples = 9, .viewerFps = 40, .viewerBacklog = 12}, 36},
      {"standing queue, decode rate unknown", {.queueMs = 200, .samples = 9, .viewerBacklog = 5}, 45},
      {"pictures dropped, short queue", {.queueMs = 10, .samples = 5, .viewerFps = 40, .viewerDrops = 3}, 36},
      {"a stalled viewer: half at once", {.queueMs = 900, .samples = 1, .viewerFps = 2, .viewerBacklog = 40}, 30},
      {"long wait, no standing queue", {.queueMs = 200, .samples = 9, .viewerFps = 50}, 60},
      {"queue of 50 ms", {.queueMs = 50, .samples = 15, .viewerFps = 50, .viewerBacklog = 3}, 60},
      {"drops without measurements say nothing", {.samples = 0, .viewerDrops = 4}, 60},
      {"a full side-path buffer is the link, not the viewer", {.bufferedBytes = 400000}, 60},
  };
  for (const auto& k : cases) {
    AbrController c(10000, 60);
    AbrSignal s = k.s;
    s.sentSeq = 100;
    auto d = c.update(s);
    EXPECT_EQ(d.fps, k.fps) << k.what;
    EXPECT_EQ(d.fpsChanged, k.fps != 60) << k.what;
  }
  // A viewer that stays that slow comes down to the floor.
  AbrController c(10000, 60);
  std::vector<int> cuts;
  for (uint32_t seq = 1; seq < 10; ++seq) {
    auto d = c.update({.queueMs = 900, .samples = 1, .clientSeq = seq, .sentSeq = seq, .viewerFps = 2, .viewerBacklog = 40});
    if (d.fpsChanged) cuts.push_back(d.fps);
  }
  EXPECT_EQ(cuts, (std::vector<int>{30, 15, 7, 5}));
}

// On a manual clock: the sent rate is measured between evaluations; a viewer
// decoding fewer pictures than sent while they wait is cut below its rate,
// again only once it has decoded a picture sent after the cut, and the rate
// climbs back in steps while it keeps up.
TEST(Abr, TheFrameRateFollowsWhatTheViewerDecodes) {
  using namespace std::chrono_literals;
  AbrController c(10000, 60);
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  uint32_t seq = 0;
  auto tick = [&](int sent, AbrSignal s) {
    t += 300ms;
    seq += sent;
    s.sentSeq = seq;
    s.at = t;
    return c.update(s);
  };
  // The first evaluation has no sent rate to compare with.
  EXPECT_FALSE(tick(18, {.queueMs = 150, .samples = 9, .viewerFps = 30}).fpsChanged);
  // 60 a second sent, 36 decoded, and they wait: a quarter fewer at least, and below 36.
  auto d = tick(18, {.queueMs = 150, .samples = 9, .clientSeq = 20, .viewerFps = 36});
  EXPECT_EQ(d.fps, 32);
  // Still behind, but nothing sent after the cut has been decoded yet.
  EXPECT_FALSE(tick(10, {.queueMs = 150, .samples = 9, .clientSeq = 30, .viewerFps = 24}).fpsChanged);
  // Pictures still wait, but it decodes more than is sent: it is working the queue off.
  EXPECT_FALSE(tick(10, {.queueMs = 150, .samples = 12, .clientSeq = 38, .viewerFps = 40, .viewerBacklog = 6}).fpsChanged);
  EXPECT_EQ(tick(10, {.queueMs = 150, .samples = 9, .clientSeq = 40, .viewerFps = 20, .viewerBacklog = 6}).fps, 18);
  // It keeps up now (its page is slow: each picture still waits 100 ms).
  std::vector<int> steps;
  for (int i = 0; i < 200 && c.curFps < 60; ++i) {
    const int sent = static_cast<int>(std::lround(c.curFps * 0.3));
    d = tick(sent, {.queueMs = 100, .samples = sent, .clientSeq = seq, .viewerFps = sent / 0.3});
    if (d.fpsChanged) steps.push_back(d.fps);
  }
  EXPECT_EQ(steps, (std::vector<int>{20, 22, 24, 26, 28, 30, 33, 36, 39, 42, 46, 50, 55, 60}));
  // A static screen changes nothing, whatever the last report said.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(tick(0, {.queueMs = 500, .samples = 3, .viewerBacklog = 9}).fpsChanged);
  // Without the viewer's figures the rate climbs back too.
  EXPECT_EQ(tick(18, {.queueMs = 300, .samples = 4, .viewerBacklog = 9}).fps, 45);
  for (int i = 0; i < 3; ++i) d = tick(14, {});
  EXPECT_EQ(d.fps, 49);
}

}  // namespace
}  // namespace vormel::host
