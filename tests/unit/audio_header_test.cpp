// The audio message: its byte layout, reading back what was written, and the
// messages a peer may not send.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/audio_header.h"

namespace vormel::protocol {
namespace {

using std::chrono::microseconds;

TEST(AudioHeader, Layout) {
  AudioHeader h{.captured = std::chrono::sys_time<microseconds>(microseconds(0x0001020304050607)),
                .seq = 0xA1B2C3D4,
                .samples = 480};
  const uint8_t opus[] = {0xFC, 0xFF, 0xFE};
  auto msg = makeAudioMessage(h, opus);
  const std::vector<uint8_t> want = {0, 1, 2, 3, 4, 5, 6, 7, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0xE0, 0xFC, 0xFF, 0xFE};
  EXPECT_EQ(msg, want);
}

TEST(AudioHeader, RoundTrip) {
  const struct {
    AudioHeader h;
    size_t opus;
  } cases[] = {
      {{.captured = std::chrono::sys_time<microseconds>(microseconds(1'700'000'000'123'456)), .seq = 1, .samples = 480}, 1},
      {{.captured = std::chrono::sys_time<microseconds>(microseconds(INT64_MIN)), .seq = UINT32_MAX, .samples = 120},
       kMaxOpusPacket},
      {{.captured = std::chrono::sys_time<microseconds>(microseconds(INT64_MAX)), .seq = 0, .samples = 2880}, 200},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> opus(c.opus, 0x5A);
    auto msg = makeAudioMessage(c.h, opus);
    auto got = parseAudioMessage(msg);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->header, c.h);
    EXPECT_EQ(std::vector<uint8_t>(got->opus.begin(), got->opus.end()), opus);
  }
}

TEST(AudioHeader, MalformedMessagesAreRefused) {
  auto withSamples = [](uint16_t n, size_t opus) {
    return makeAudioMessage({.seq = 1, .samples = n}, std::vector<uint8_t>(opus, 1));
  };
  const struct {
    const char* name;
    std::vector<uint8_t> msg;
    const char* error;
  } cases[] = {
      {"empty", {}, "audio message: 0 bytes, no packet after the header"},
      {"header only", withSamples(480, 0), "audio message: 14 bytes, no packet after the header"},
      {"oversized", withSamples(480, kMaxOpusPacket + 1), "audio message: 4015 bytes, more than 4014"},
      {"zero samples", withSamples(0, 3), "audio message: 0 samples is no Opus packet duration"},
      {"441 samples", withSamples(441, 3), "audio message: 441 samples is no Opus packet duration"},
      {"all ones", withSamples(0xFFFF, 3), "audio message: 65535 samples is no Opus packet duration"},
  };
  for (const auto& c : cases) {
    auto got = parseAudioMessage(c.msg);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  for (uint16_t n : {120, 240, 480, 960, 1920, 2880}) EXPECT_TRUE(parseAudioMessage(withSamples(n, 3))) << n;
}

}  // namespace
}  // namespace vormel::protocol
