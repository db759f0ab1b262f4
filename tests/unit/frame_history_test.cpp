// The record of where recent pictures went, and the answers to a viewer's
// "frame-nack": resend what the channel lost, wait for what the WebSocket
// carries, ask for a keyframe when the picture is gone.
#include "host/video/frame_history.h"

#include <gtest/gtest.h>

#include "host/video/rtc_video.h"
#include "support/log_capture.h"

namespace vormel::host {
namespace {

FrameBytes bytes(uint8_t fill, size_t n = 100) { return std::make_shared<const std::vector<uint8_t>>(n, fill); }

// Resent pictures by their fill byte.
std::vector<int> fills(const FrameHistory::Answer& a) {
  std::vector<int> out;
  for (const auto& f : a.resend) out.push_back((*f)[0]);
  return out;
}

TEST(FrameHistory, AnswersEachRouteOfAGop) {
  FrameHistory h;
  h.keyframe(10);
  h.sentOnWebSocket(11);  // pinned behind the keyframe
  h.sentOnChannel(12, bytes(12));
  h.dropped(13);  // send buffer full
  h.sentOnChannel(14, bytes(14));
  h.sentOnChannel(15, bytes(15));

  struct Case {
    std::vector<uint32_t> seqs;
    std::vector<int> resent;
    bool keyframe;
  } cases[] = {
      {{12}, {12}, false},
      {{15, 14}, {15, 14}, false},  // in the order asked
      {{11}, {}, false},            // on its way over the WebSocket
      {{9, 10}, {}, false},         // the keyframe and before it: moved past
      {{16, 4000}, {}, false},      // never sent
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    auto a = h.answerNack(c.seqs);
    EXPECT_EQ(fills(a), c.resent) << ::testing::PrintToString(c.seqs);
    EXPECT_EQ(a.keyframe, c.keyframe) << ::testing::PrintToString(c.seqs);
  }
  EXPECT_FALSE(h.takeKeyframeRequest());

  // A dropped picture: one keyframe for the gap, however often it is asked.
  auto a = h.answerNack(std::vector<uint32_t>{13, 14});
  EXPECT_EQ(fills(a), std::vector<int>{14});
  EXPECT_TRUE(a.keyframe);
  EXPECT_TRUE(h.takeKeyframeRequest());
  EXPECT_FALSE(h.takeKeyframeRequest());
  EXPECT_FALSE(h.answerNack(std::vector<uint32_t>{13}).keyframe);
  // The keyframe ends that gap; a later loss asks again.
  h.keyframe(16);
  h.dropped(17);
  EXPECT_TRUE(h.answerNack(std::vector<uint32_t>{13, 17}).keyframe);
}

TEST(FrameHistory, AnEvictedWebSocketPictureIsMarkedLost) {
  FrameHistory h;
  h.keyframe(1);
  h.sentOnWebSocket(2);
  h.sentOnWebSocket(3);
  h.dropped(2);  // evicted from the slot after it was queued
  auto a = h.answerNack(std::vector<uint32_t>{2});
  EXPECT_TRUE(a.keyframe);
  EXPECT_FALSE(h.answerNack(std::vector<uint32_t>{3}).keyframe);
}

TEST(FrameHistory, BoundsForgetTheOldestAndWrapAround) {
  FrameHistory h;
  const uint32_t key = 0xFFFFFFF0u;  // the sequence wraps inside this GOP
  h.keyframe(key);
  const size_t big = 1u << 20;
  for (uint32_t i = 1; i <= FrameHistory::kMaxFrames + 10; ++i) h.sentOnChannel(key + i, bytes(uint8_t(i), big));
  const uint32_t newest = key + FrameHistory::kMaxFrames + 10;
  // The newest pictures are kept across the wrap, up to the byte bound.
  EXPECT_EQ(fills(h.answerNack(std::vector<uint32_t>{newest})).size(), 1u);
  EXPECT_EQ(h.answerNack(std::vector<uint32_t>{newest - 7}).resend.size(), 1u);
  // Past the byte bound (8 MiB of 1 MiB pictures) the data is gone.
  auto a = h.answerNack(std::vector<uint32_t>{newest - 8});
  EXPECT_TRUE(a.resend.empty());
  EXPECT_TRUE(a.keyframe);
  // Past the count bound the picture is forgotten: also lost.
  h.keyframe(newest + 1);
  for (uint32_t i = 1; i <= FrameHistory::kMaxFrames + 5; ++i) h.sentOnWebSocket(newest + 1 + i);
  EXPECT_TRUE(h.answerNack(std::vector<uint32_t>{newest + 2}).keyframe);
}

TEST(FrameNack, ParsesOnlyBoundedWellFormedMessages) {
  EXPECT_EQ(*parseFrameNack(R"({"type":"frame-nack","seqs":[1,4294967295]})"), (std::vector<uint32_t>{1, 4294967295u}));
  EXPECT_EQ(*parseFrameNack(R"({"type":"frame-nack","seqs":[]})"), std::vector<uint32_t>{});
  std::string many = R"({"type":"frame-nack","seqs":[)";
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "]}";
  const std::string bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"type":"frame-nack"})",
      R"({"type":"other","seqs":[1]})",
      R"({"type":"frame-nack","seqs":[-1]})",
      R"({"type":"frame-nack","seqs":[4294967296]})",
      R"({"type":"frame-nack","seqs":[1.5]})",
      R"({"type":"frame-nack","seqs":["1"]})",
      R"({"type":"frame-nack","seqs":7})",
      many,
      R"({"type":"frame-nack","pad":")" + std::string(1100, 'x') + R"(","seqs":[1]})",
  };
  for (const auto& t : bad) EXPECT_FALSE(parseFrameNack(t)) << t.substr(0, 80);
}

TEST(FrameNack, ChannelTextResendsThroughTheTransportAndDropsTheRest) {
  testing::LogCapture logs;
  FrameHistory h;
  h.keyframe(1);
  h.sentOnChannel(2, bytes(2));
  h.sentOnChannel(3, bytes(3));
  std::vector<int> sent;
  auto send = [&](std::span<const uint8_t> d) -> Status {
    sent.push_back(d[0]);
    return {};
  };
  answerChannelText(h, R"({"type":"frame-nack","seqs":[3,2]})", send);
  EXPECT_EQ(sent, (std::vector<int>{3, 2}));
  answerChannelText(h, "hello", send);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(logs.has("RTC: channel message dropped: frame-nack: not a JSON object"));
}

}  // namespace
}  // namespace vormel::host
