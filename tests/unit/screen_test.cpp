// Screenshots of a tools session: the size a picture is scaled to, and the
// PNG made from the capture's raw picture.
#include <gtest/gtest.h>

#include "host/video/screen.h"
#include "input/clipboard.h"

namespace vormel::host {
namespace {

TEST(Screenshot, SizeForAMaximumWidth) {
  struct Case {
    int w, h;
    int64_t maxWidth;
    ShotSize want;
  };
  for (const Case& c : {Case{1920, 1080, 0, {1920, 1080}}, Case{1920, 1080, 960, {960, 540}},
                        Case{1920, 1080, 4000, {1920, 1080}}, Case{1920, 1080, 1, {16, 9}},
                        Case{1366, 768, 1000, {1000, 562}}, Case{641, 3, 100, {100, 1}}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " max " << c.maxWidth);
    const ShotSize got = screenshotSize(c.w, c.h, c.maxWidth);
    EXPECT_EQ(got.w, c.want.w);
    EXPECT_EQ(got.h, c.want.h);
  }
}

TEST(Screenshot, PictureToPNGKeepsColoursAtEachScale) {
  // A video-range I420 picture: left half red, right half blue (odd width).
  const int w = 65, h = 10, cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> y(w * h), u(cw * ch), v(cw * ch);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) y[r * w + c] = c < 32 ? 81 : 41;
  }
  for (int r = 0; r < ch; ++r) {
    for (int c = 0; c < cw; ++c) {
      u[r * cw + c] = c < 16 ? 90 : 240;
      v[r * cw + c] = c < 16 ? 240 : 110;
    }
  }
  for (const auto& [outW, outH] : {std::pair{65, 10}, std::pair{32, 5}}) {
    SCOPED_TRACE(outW);
    auto png = pictureToPNG({y.data(), u.data(), v.data(), w, cw, cw, w, h}, outW, outH);
    ASSERT_TRUE(png) << png.error().message();
    auto img = input::decodePNG(*png);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, outW);
    ASSERT_EQ(img->height, outH);
    const uint8_t* left = img->rgba.data() + (2 * outW + 2) * 4;
    const uint8_t* right = img->rgba.data() + (2 * outW + outW - 3) * 4;
    EXPECT_GT(left[0], 200);
    EXPECT_LT(left[2], 60);
    EXPECT_GT(right[2], 200);
    EXPECT_LT(right[0], 60);
    EXPECT_EQ(left[3], 255);
  }
  EXPECT_FALSE(pictureToPNG({y.data(), u.data(), v.data(), w, cw, cw, 0, 0}, 1, 1));
}

}  // namespace
}  // namespace vormel::host
