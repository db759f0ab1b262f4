// The video frame header: its byte layout, and reading back what was written.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/video_header.h"

namespace vormel::protocol {
namespace {

using std::chrono::microseconds;

// Appends filler as the payload. Its size is separate from h.payloadLen, and the two must agree
// for the frame to parse.
std::vector<uint8_t> frameOf(const VideoHeader& h, size_t payload) {
  auto head = makeVideoHeader(h);
  std::vector<uint8_t> out(head.begin(), head.end());
  out.resize(out.size() + payload, 0xAB);
  return out;
}

TEST(VideoHeader, Layout) {
  // The time stamp's bytes are all different, so a swapped or shifted byte shows up in the
  // comparison.
  VideoHeader h{.captured = std::chrono::sys_time<microseconds>(microseconds(0x0001020304050607)),
                .keyframe = true,
                .hevc = true,
                .payloadLen = 0x10,
                .cursorX = 0x2345,
                .cursorY = kNoCursor,
                .seq = 0xA1B2C3D4};
  // Big-endian fields without padding: 8 bytes of time, 1 of flags, 4 of payload length, 2 for
  // each cursor coordinate and 4 of sequence number, 21 in all. An absent cursor is written as
  // 0xFFFF.
  const std::array<uint8_t, kVideoHeaderSize> want = {0, 1, 2, 3, 4, 5, 6, 7, 0x03, 0, 0, 0, 0x10,
                                                      0x23, 0x45, 0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(makeVideoHeader(h), want);
  struct Case {
    bool key, hevc;
    uint8_t flags;
  } cases[] = {{true, true, 0x03}, {true, false, 0x01}, {false, false, 0x00}, {false, true, 0x02}};
  for (const auto& c : cases) {
    h.keyframe = c.key;
    h.hevc = c.hevc;
    // The flags follow the 8-byte time stamp; keyframe is bit 0 and hevc bit 1.
    EXPECT_EQ(makeVideoHeader(h)[8], c.flags) << c.key << c.hevc;
  }
}

TEST(VideoHeader, RoundTrip) {
  // Covers the limits of the time stamp, an empty payload, a length beyond 16 bits, and 65534, the
  // largest coordinate below the no-cursor value. Fields left out keep their defaults and must
  // survive too.
  const VideoHeader cases[] = {
      {.captured = std::chrono::sys_time<microseconds>(microseconds(1'700'000'000'123'456)), .keyframe = true, .payloadLen = 5,
       .seq = 1},
      {.captured = std::chrono::sys_time<microseconds>(microseconds(0)), .hevc = true, .payloadLen = 0, .cursorX = 0,
       .cursorY = 65534, .seq = UINT32_MAX},
      {.captured = std::chrono::sys_time<microseconds>(microseconds(INT64_MAX)), .keyframe = true, .hevc = true,
       .payloadLen = 70000, .cursorX = 1919, .cursorY = 1079, .seq = 42},
      {.captured = std::chrono::sys_time<microseconds>(microseconds(INT64_MIN)), .payloadLen = 1, .seq = 7},
  };
  for (const auto& h : cases) {
    auto frame = frameOf(h, h.payloadLen);
    auto got = parseVideoHeader(frame);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, h) << h.seq;
  }
}

TEST(VideoHeader, ShortOrMismatchedFramesAreRefused) {
  VideoHeader h{.keyframe = true, .payloadLen = 10, .seq = 3};
  auto frame = frameOf(h, 10);
  // The spans point into the 31-byte frame and cut it to 20 and 30 bytes.
  struct Case {
    const char* name;
    std::span<const uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"header cut short", std::span<const uint8_t>(frame).first(kVideoHeaderSize - 1)},
      {"payload shorter than its length", std::span<const uint8_t>(frame).first(frame.size() - 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseVideoHeader(c.bytes)) << c.name;
  // Must come after the loop, since growing the vector may move its bytes and leave the spans
  // dangling.
  frame.push_back(0);
  EXPECT_FALSE(parseVideoHeader(frame)) << "payload longer than its length";
}

}  // namespace
}  // namespace vormel::protocol
