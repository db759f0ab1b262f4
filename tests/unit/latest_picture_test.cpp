/*
 * Checks the hand-over of pictures from a capturing thread to a slower encoder. The writer fills
 * writable() and calls publish(); the encoder calls take(), reads the buffer and gives it back
 * with done(). Until done() that buffer must stay untouched, while newer pictures replace older
 * waiting ones.
 */
#include "capture/latest_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

namespace vormel::capture {
namespace {

// Paints the luma plane with the low byte of pts, so a mixed picture shows: 257 paints 1.
void fill(LatestPicture& box, uint64_t pts, bool key = false) {
  I420Buffer& b = box.writable();
  std::fill(b.y.begin(), b.y.end(), static_cast<uint8_t>(pts));
  b.ptsUs = pts;
  b.forceKey = key;
  box.publish();
}

TEST(LatestPicture, EncoderGetsTheNewestAndKeepsItsBufferWhileEncoding) {
  LatestPicture box(16, 8);
  std::stop_source stop;
  fill(box, 1);
  I420Buffer* first = box.take(stop.get_token());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ptsUs, 1u);
  // While 1 is being encoded, 2 and 3 come; 2 is never encoded.
  for (uint64_t pts : {2u, 3u}) {
    EXPECT_NE(&box.writable(), first);
    fill(box, pts);
  }
  EXPECT_EQ(first->y[0], 1) << "the encoder's picture was written over";
  box.done();
  I420Buffer* next = box.take(stop.get_token());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ptsUs, 3u);
  EXPECT_EQ(box.dropped(), 1u);
}

TEST(LatestPicture, AKeyframeAskedForByADroppedPictureMovesToTheNext) {
  LatestPicture box(16, 8);
  std::stop_source stop;
  fill(box, 1, /*key=*/true);
  // This fill writes forceKey = false, so the true seen below was carried over from picture 1.
  fill(box, 2);
  I420Buffer* b = box.take(stop.get_token());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ptsUs, 2u);
  EXPECT_TRUE(b->forceKey);
}

TEST(LatestPicture, TakeEndsWhenStopped) {
  LatestPicture box(16, 8);
  std::stop_source stop;
  std::latch waiting(1);
  std::jthread encoder([&] {
    waiting.count_down();
    EXPECT_EQ(box.take(stop.get_token()), nullptr);
  });
  waiting.wait();
  // The jthread joins at the end of the test; without this stop, take() would keep it waiting.
  stop.request_stop();
}

TEST(LatestPicture, PicturesArriveWholeAndInOrderUnderLoad) {
  LatestPicture box(64, 32);
  std::stop_source stop;
  constexpr uint64_t kPictures = 20000;
  std::jthread encoder([&] {
    uint64_t last = 0;
    while (I420Buffer* b = box.take(stop.get_token())) {
      EXPECT_GT(b->ptsUs, last);
      last = b->ptsUs;
      const uint8_t want = static_cast<uint8_t>(b->ptsUs);
      EXPECT_TRUE(std::all_of(b->y.begin(), b->y.end(), [&](uint8_t v) { return v == want; }))
          << "torn picture " << b->ptsUs;
      box.done();
      if (last == kPictures) return;
    }
  });
  for (uint64_t pts = 1; pts <= kPictures; ++pts) fill(box, pts);
  // The last picture has no successor to replace it, so the encoder is sure to see 20000 and
  // return.
  encoder.join();
}

}  // namespace
}  // namespace vormel::capture
