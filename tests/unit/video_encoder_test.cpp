#include "capture/encoder/video_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "unit/video_decode.h"

// libx265 3.5 keeps one parameter block per opened encoder until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace vormel::capture {
namespace {

using testing::TestDecoder;

// An access unit with its own copy of the bytes, so it can be examined after the encoder's
// callback has returned.
struct Encoded {
  std::vector<uint8_t> data;
  bool isKey;
  uint64_t ptsUs;
  int width, height;
};

// An I420 or NV12 picture whose content depends on the frame number: a
// moving gradient, or noise (which no bitrate is enough for).
class TestPicture {
 public:
  // Sizes the buffers for both chroma layouts, whichever format is asked for. Width and height
  // must be even: 320x240 gives 76800 luma bytes, 19200 each for U and V, and 38400 for the
  // interleaved plane.
  TestPicture(int w, int h, PixelFormat format) : w_(w), h_(h), format_(format) {
    y_.resize(static_cast<size_t>(w) * h);
    u_.resize(static_cast<size_t>(w) * h / 4);
    v_.resize(u_.size());
    uv_.resize(u_.size() * 2);
  }

  // The returned Picture only points into this object's buffers. The next draw overwrites them, so
  // a picture must be encoded before another is drawn, and this object must outlive it.
  Picture draw(int n, bool noise = false) {
    // Seeding from the frame number makes the noise differ between pictures yet repeat exactly
    // from run to run.
    uint32_t seed = 2654435761u * static_cast<uint32_t>(n + 1);
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        uint8_t value;
        if (noise) {
          seed = seed * 1664525u + 1013904223u;
          // Takes the top byte because the low bits of a generator that wraps at 2^32 repeat after
          // short periods.
          value = static_cast<uint8_t>(seed >> 24);
        } else {
          // Wraps at 256, so x = 200, y = 100, n = 0 gives 44. Each picture is 4 brighter than the
          // one before, modulo 256, and the luma repeats after 64 pictures.
          value = static_cast<uint8_t>(x + y + n * 4);
        }
        y_[static_cast<size_t>(y) * w_ + x] = value;
      }
    }
    // U rises and V falls by one per picture without wrapping up to n = 127. Both the planar and
    // the interleaved copies are filled, and the format then decides which of them the Picture
    // exposes.
    for (size_t i = 0; i < u_.size(); ++i) {
      u_[i] = static_cast<uint8_t>(128 + n);
      v_[i] = static_cast<uint8_t>(128 - n);
      uv_[2 * i] = u_[i];
      uv_[2 * i + 1] = v_[i];
    }
    Picture p;
    p.format = format_;
    p.planes[0] = y_.data();
    p.strides[0] = w_;
    if (format_ == PixelFormat::kNV12) {
      p.planes[1] = uv_.data();
      // A row holds w / 2 pairs of U and V, which is w bytes again.
      p.strides[1] = w_;
    } else {
      p.planes[1] = u_.data();
      p.planes[2] = v_.data();
      p.strides[1] = p.strides[2] = w_ / 2;
    }
    return p;
  }

 private:
  int w_, h_;
  PixelFormat format_;
  std::vector<uint8_t> y_, u_, v_, uv_;
};

// Encodes one picture and returns the units delivered during that call. The callback fills a local
// vector by reference, so it must not run after encode returns. A failed encode is recorded
// without stopping the test, so callers check the number of units before they index the result.
std::vector<Encoded> encodeOne(VideoEncoder& enc, const Picture& p, uint64_t pts, bool key) {
  std::vector<Encoded> out;
  auto st = enc.encode(p, pts, key, [&](const AccessUnit& au) {
    out.push_back({{au.data, au.data + au.size}, au.isKey, au.ptsUs, au.width, au.height});
  });
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return out;
}

// A valid baseline that the tests alter one setting at a time or use as it is.
EncoderConfig smallConfig(bool hevc, PixelFormat format = PixelFormat::kI420) {
  EncoderConfig c;
  c.width = 320;
  c.height = 240;
  c.fps = 30;
  c.kbps = 1000;
  c.hevc = hevc;
  c.format = format;
  return c;
}

// Tells a permitted fallback to H.264 from an unexpected one: without libx265 in libavcodec, an
// HEVC request has to end up as H.264.
bool hevcEncoderPresent() { return avcodec_find_encoder_by_name("libx265") != nullptr; }

// VPS, SPS and PPS for HEVC, SPS and PPS for H.264. The order matters, because the tests compare
// this list with the first NAL types of a keyframe.
std::vector<int> parameterSetTypes(bool hevc) {
  return hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
}

struct StreamCase {
  const char* name;
  bool hevc;
  PixelFormat format;
};

class EncoderStream : public ::testing::TestWithParam<StreamCase> {};

// The produced stream decodes with a real decoder, one picture per access
// unit at the configured size, with distinct pictures, time stamps kept,
// 4-byte start codes throughout and parameter sets in front of the keyframe.
TEST_P(EncoderStream, DecodesPictureForEveryAccessUnit) {
  const StreamCase& tc = GetParam();
  std::vector<std::string> logs;
  EncoderConfig cfg = smallConfig(tc.hevc, tc.format);
  // The lambda refers to logs, which is declared before the encoder and therefore outlives it.
  cfg.log = [&](std::string_view l) { logs.emplace_back(l); };
  auto enc = VideoEncoder::create(cfg);
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  const bool hevc = (*enc)->hevc();
  EXPECT_EQ(hevc, tc.hevc && hevcEncoderPresent());
  if (tc.hevc && !hevc) {
    // Compares the whole list, so the fallback must be logged once and nothing else may be logged
    // by then.
    EXPECT_EQ(logs, std::vector<std::string>{"VT: HEVC encoder unavailable, using H.264"});
  }

  TestDecoder decoder(hevc);
  TestPicture pic(320, 240, tc.format);
  std::vector<uint8_t> previous;
  for (int n = 0; n < 8; ++n) {
    // Steps of about one picture at 30 fps, from a start other than zero: picture 7 has 1,233,331.
    uint64_t pts = 1'000'000 + static_cast<uint64_t>(n) * 33'333;
    auto units = encodeOne(**enc, pic.draw(n), pts, false);
    ASSERT_EQ(units.size(), 1u) << "picture " << n;
    const Encoded& au = units[0];
    EXPECT_EQ(au.ptsUs, pts);
    EXPECT_EQ(au.width, 320);
    EXPECT_EQ(au.height, 240);
    EXPECT_EQ(au.isKey, n == 0);
    EXPECT_TRUE(testing::onlyFourByteStartCodes(au.data)) << "picture " << n;
    if (n == 0) {
      auto types = testing::nalTypes(au.data, hevc);
      auto want = parameterSetTypes(hevc);
      // Requires at least one unit beyond the parameter sets, and also keeps the iterator range
      // below within the list.
      ASSERT_GE(types.size(), want.size() + 1);
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + want.size()), want);
    }
    auto decoded = decoder.decode(au.data);
    ASSERT_EQ(decoded.size(), 1u) << "picture " << n;
    EXPECT_EQ(decoded[0].width, 320);
    EXPECT_EQ(decoded[0].height, 240);
    // The previous luma is empty for the first picture, so the comparison starts to tell something
    // at the second. It catches a stream that keeps repeating one image.
    EXPECT_NE(decoded[0].luma, previous);
    previous = decoded[0].luma;
  }
  EXPECT_EQ(decoder.errors(), 0);
}

// The case name becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, EncoderStream,
    ::testing::Values(StreamCase{"h264_i420", false, PixelFormat::kI420},
                      StreamCase{"h264_nv12", false, PixelFormat::kNV12},
                      StreamCase{"hevc_i420", true, PixelFormat::kI420},
                      StreamCase{"hevc_nv12", true, PixelFormat::kNV12}),
    [](const auto& info) { return std::string(info.param.name); });

// A picture in the other 4:2:0 layout than configured is converted, not rejected.
TEST(VideoEncoder, AcceptsTheOtherPixelLayout) {
  auto enc = VideoEncoder::create(smallConfig(false, PixelFormat::kI420));
  ASSERT_TRUE(enc.has_value());
  TestPicture nv12(320, 240, PixelFormat::kNV12);
  TestDecoder decoder(false);
  for (int n = 0; n < 2; ++n) {
    // Checks that each converted picture can be decoded, not that its colours are right.
    auto units = encodeOne(**enc, nv12.draw(n), n, false);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(decoder.decode(units[0].data).size(), 1u);
  }
}

TEST(VideoEncoder, ForceKeyMakesIdrWithParameterSets) {
  for (bool wantHevc : {false, true}) {
    auto enc = VideoEncoder::create(smallConfig(wantHevc));
    ASSERT_TRUE(enc.has_value());
    const bool hevc = (*enc)->hevc();
    TestPicture pic(320, 240, PixelFormat::kI420);
    TestDecoder decoder(hevc);
    std::vector<bool> keys;
    for (int n = 0; n < 6; ++n) {
      auto units = encodeOne(**enc, pic.draw(n), n * 1000, n == 4);
      ASSERT_EQ(units.size(), 1u);
      keys.push_back(units[0].isKey);
      if (n == 4) {
        auto types = testing::nalTypes(units[0].data, hevc);
        auto want = parameterSetTypes(hevc);
        ASSERT_GT(types.size(), want.size());
        EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + want.size()), want);
        // HEVC has two IDR slice types, 19 and 20, and H.264 has type 5. The search covers
        // everything after the parameter sets, since other units such as SEI may precede the
        // slice.
        auto isIdr = [&](int t) { return hevc ? (t == 19 || t == 20) : t == 5; };
        EXPECT_TRUE(std::any_of(types.begin() + want.size(), types.end(), isIdr))
            << "IDR slice after the parameter sets";
      }
      EXPECT_EQ(decoder.decode(units[0].data).size(), 1u);
    }
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false}))
        << "hevc=" << hevc;
  }
}

// Without requests, H.264 has no keyframe after the first: intra refresh
// sweeps the picture instead, so a decoder that missed a picture shows
// exactly the encoder's pictures again within two periods (fps * 10
// pictures each). HEVC keeps a keyframe every fps * 10 pictures.
TEST(VideoEncoder, RefreshAtLeastEveryTenSeconds) {
  for (bool wantHevc : {false, true}) {
    EncoderConfig cfg = smallConfig(wantHevc);
    // Shortens the period of fps * 10 to 20 pictures, so 50 pictures span two full periods.
    cfg.fps = 2;
    auto enc = VideoEncoder::create(cfg);
    ASSERT_TRUE(enc.has_value());
    const bool hevc = (*enc)->hevc();
    // After a fallback this pass would only repeat the H.264 one.
    if (wantHevc && !hevc) continue;
    TestPicture pic(320, 240, PixelFormat::kI420);
    TestDecoder all(hevc), lossy(hevc);
    std::vector<int> keyAt;
    std::vector<bool> same;
    for (int n = 0; n < 50; ++n) {
      for (auto& au : encodeOne(**enc, pic.draw(n), n * 500'000, false)) {
        if (au.isKey) keyAt.push_back(n);
        auto want = all.decode(au.data);
        // The reference decoder has already taken this unit; only the lossy one misses it. Nothing
        // is recorded for picture 3, so from here on entry i of same belongs to picture i + 1.
        if (n == 3) continue;  // lost on the way
        auto got = lossy.decode(au.data);
        same.push_back(!want.empty() && !got.empty() && want[0].luma == got[0].luma);
      }
    }
    if (hevc) {
      EXPECT_EQ(keyAt, (std::vector<int>{0, 20, 40}));
      continue;
    }
    EXPECT_EQ(keyAt, (std::vector<int>{0}));
    // Entry 3 is picture 4, the first one decoded after the gap.
    EXPECT_FALSE(same[3]) << "the picture after the loss is damaged";
    // With one unit per picture same has 49 entries, and the last nine are pictures 41 to 49.
    EXPECT_TRUE(std::all_of(same.end() - 9, same.end(), [](bool b) { return b; }))
        << "clean again by picture 40";
  }
}

// The average size of the access units follows setBitrate while the stream
// keeps going (H.264: same stream, no new keyframe; HEVC: reopened at an IDR).
TEST(VideoEncoder, SetBitrateChangesOutputSize) {
  for (bool wantHevc : {false, true}) {
    EncoderConfig cfg = smallConfig(wantHevc);
    cfg.kbps = 2000;
    auto enc = VideoEncoder::create(cfg);
    ASSERT_TRUE(enc.has_value());
    const bool hevc = (*enc)->hevc();
    TestPicture pic(320, 240, PixelFormat::kI420);
    TestDecoder decoder(hevc);
    auto averageOfLast = [](const std::vector<size_t>& sizes, size_t n) {
      return std::accumulate(sizes.end() - n, sizes.end(), size_t{0}) / n;
    };
    std::vector<size_t> high, low;
    int keysAfterChange = 0;
    for (int n = 0; n < 60; ++n) {
      if (n == 30) (*enc)->setBitrate(150);
      for (auto& au : encodeOne(**enc, pic.draw(n, true), n * 33'333, false)) {
        (n < 30 ? high : low).push_back(au.data.size());
        if (n >= 30 && au.isKey) ++keysAfterChange;
        EXPECT_EQ(decoder.decode(au.data).size(), 1u);
      }
    }
    EXPECT_EQ((*enc)->kbps(), 150);
    ASSERT_EQ(high.size(), 30u);
    ASSERT_EQ(low.size(), 30u);
    size_t before = averageOfLast(high, 10), after = averageOfLast(low, 10);
    // 2000 kbit/s at 30 fps is about 8300 bytes a picture, 150 kbit/s about
    // 625. The rate control needs a few pictures to settle after the change,
    // and with frame threads where it settles varies from run to run (1581
    // bytes seen); a bitrate left unchanged stays near 8300.
    EXPECT_GT(before, 5000u) << "hevc=" << hevc;
    EXPECT_LT(after, 3000u) << "hevc=" << hevc;
    EXPECT_EQ(keysAfterChange, hevc ? 1 : 0);
    EXPECT_EQ(decoder.errors(), 0);
  }
}

TEST(VideoEncoder, RejectsUnusableSettings) {
  struct Case {
    const char* name;
    int width, height, fps, kbps;
  };
  // Each case spoils one aspect of an otherwise usable configuration, so a refusal points to that
  // aspect.
  const Case cases[] = {
      {"odd width", 321, 240, 30, 1000},   {"odd height", 320, 241, 30, 1000},
      {"too small", 8, 8, 30, 1000},       {"too large", 16384, 240, 30, 1000},
      {"no frame rate", 320, 240, 0, 1000}, {"no bitrate", 320, 240, 30, 0},
  };
  for (const Case& c : cases) {
    EncoderConfig cfg = smallConfig(false);
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.fps = c.fps;
    cfg.kbps = c.kbps;
    auto enc = VideoEncoder::create(cfg);
    ASSERT_FALSE(enc.has_value()) << c.name;
    EXPECT_TRUE(enc.error().is(kEncoderError)) << c.name;
  }
}

TEST(VideoEncoder, RejectsPictureWithMissingPlane) {
  auto enc = VideoEncoder::create(smallConfig(false));
  ASSERT_TRUE(enc.has_value());
  TestPicture pic(320, 240, PixelFormat::kI420);
  Picture p = pic.draw(0);
  p.planes[2] = nullptr;
  int delivered = 0;
  // Calls encode directly because encodeOne would record the expected failure as a test error.
  auto st = (*enc)->encode(p, 0, false, [&](const AccessUnit&) { ++delivered; });
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(delivered, 0);
  // The encoder is still usable afterwards.
  EXPECT_EQ(encodeOne(**enc, pic.draw(1), 1, false).size(), 1u);
}

TEST(SplitNalUnits, StartCodeTable) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> nals;
  };
  // Zeros in front of a start code belong to no unit, while 0, 0, 3, 1 is payload because the byte
  // after the two zeros is not 1.
  const Case cases[] = {
      {"empty", {}, {}},
      {"no start code", {0x65, 0x88, 0x84}, {}},
      {"four-byte", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce}, {{0x67, 0x42}, {0x68, 0xce}}},
      {"three-byte", {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x9a}, {{0x65, 0x88}, {0x41, 0x9a}}},
      {"mixed", {0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65}, {{0x67}, {0x68}, {0x65}}},
      {"leading bytes dropped", {0x12, 0x34, 0, 0, 1, 0x09, 0xf0}, {{0x09, 0xf0}}},
      {"extra zeros before start code", {0, 0, 0, 0, 0, 1, 0x67, 0, 0, 0, 0, 1, 0x68}, {{0x67}, {0x68}}},
      {"trailing zeros dropped", {0, 0, 1, 0x65, 0x11, 0, 0}, {{0x65, 0x11}}},
      {"escaped zeros kept", {0, 0, 1, 0x65, 0, 0, 3, 1, 0x22}, {{0x65, 0, 0, 3, 1, 0x22}}},
      {"empty unit skipped", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
      {"start code at end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
  };
  for (const Case& c : cases) {
    auto got = splitNalUnits(c.stream);
    std::vector<Bytes> gotBytes;
    for (auto s : got) gotBytes.emplace_back(s.begin(), s.end());
    EXPECT_EQ(gotBytes, c.nals) << c.name;

    // Writing the units back gives each a four-byte start code whatever it had before: 0, 0, 1,
    // 0x41 comes back as 0, 0, 0, 1, 0x41.
    Bytes rebuilt;
    for (auto s : got) appendNalUnit(rebuilt, s);
    Bytes want;
    for (const Bytes& n : c.nals) {
      want.insert(want.end(), {0, 0, 0, 1});
      want.insert(want.end(), n.begin(), n.end());
    }
    EXPECT_EQ(rebuilt, want) << c.name;
  }
}

}  // namespace
}  // namespace vormel::capture
