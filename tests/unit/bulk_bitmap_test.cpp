// Chunk bitmaps, their byte form, and the Have built from them, looked up
// and paged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "bulk/bitmap.h"

namespace vormel::bulk {
namespace {

// set must report a change for every listed bit, so a repeated index or one not below n fails the
// test that passed it.
Bitmap withBits(uint32_t n, std::vector<uint32_t> bits) {
  Bitmap bm = newBitmap(n);
  for (uint32_t b : bits) EXPECT_TRUE(bm.set(b));
  return bm;
}

TEST(BulkBitmap, SetTestCount) {
  // 130 is a multiple of neither 8 nor 64, so the last valid index, 129, sits in a partly used
  // final unit.
  Bitmap bm = newBitmap(130);
  EXPECT_FALSE(bm.test(0));
  EXPECT_TRUE(bm.set(0));
  EXPECT_TRUE(bm.set(129));
  EXPECT_FALSE(bm.set(129));  // already set
  EXPECT_FALSE(bm.set(130));  // beyond n: ignored
  EXPECT_FALSE(bm.set(UINT32_MAX));
  EXPECT_TRUE(bm.test(129));
  EXPECT_FALSE(bm.test(130));
  // Only 0 and 129 changed a bit; the repeated call and the two beyond the end add nothing.
  EXPECT_EQ(bm.count(), 2u);
  EXPECT_EQ(bm.len(), 130u);
  EXPECT_FALSE(bm.full());
  // None of zero chunks is missing, so an empty bitmap counts as full.
  EXPECT_TRUE(newBitmap(0).full());
  EXPECT_TRUE(newBitmap(0).bytes().empty());

  Bitmap full = newBitmap(3);
  for (uint32_t i = 0; i < 3; ++i) full.set(i);
  EXPECT_TRUE(full.full());

  // The snapshot is independent: setting chunk 5 in the original must not show in it.
  Bitmap snap = snapshotBitmap(bm);
  bm.set(5);
  EXPECT_FALSE(snap.test(5));
  EXPECT_EQ(snap.count(), 2u);

  // A huge chunk count costs nothing until a chunk is set.
  Bitmap huge = newBitmap(UINT32_MAX);
  EXPECT_FALSE(huge.test(UINT32_MAX - 1));
  EXPECT_EQ(huge.count(), 0u);
}

TEST(BulkBitmap, ByteForm) {
  // Chunk i is bit i % 8 of byte i / 8, lowest bit first. Chunks 0 and 8 are thus the low bits of
  // two bytes, and chunks 64 and 69 share byte 8 as 0x01 + 0x20 = 0x21.
  Bitmap bm = withBits(9, {0, 8});
  EXPECT_EQ(bm.bytes(), (std::vector<uint8_t>{0x01, 0x01}));
  EXPECT_EQ(crypto::base64Encode(bm.bytes()), "AQE=");
  EXPECT_EQ(withBits(70, {1, 63, 64, 69}).bytes(),
            (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 0, 0x80, 0x21}));
  EXPECT_EQ(newBitmap(17).bytes(), std::vector<uint8_t>(3, 0));

  for (const Bitmap& b : {withBits(9, {0, 8}), withBits(70, {1, 63, 64, 69}), withBits(64, {63}), newBitmap(12)}) {
    auto back = bitmapFromBytes(b.len(), b.bytes());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, b);
    EXPECT_EQ(back->count(), b.count());
    for (uint32_t i = 0; i < b.len(); ++i) EXPECT_EQ(back->test(i), b.test(i));
  }

  struct Bad {
    uint32_t n;
    std::vector<uint8_t> raw;
    const char* msg;
  };
  // The byte count must be exactly n / 8 rounded up, and the spare bits of the last byte must be
  // zero. For n = 9 the second byte may hold only its lowest bit; 0x02 there would be chunk 9.
  for (const Bad& c : std::vector<Bad>{{9, {0x01, 0x02}, "bulk: bitmap has bits beyond length"},
                                       {9, {0x01}, "bulk: bitmap length mismatch"},
                                       {9, {0x01, 0x00, 0x00}, "bulk: bitmap length mismatch"},
                                       {0, {0x00}, "bulk: bitmap length mismatch"},
                                       {1, {0x02}, "bulk: bitmap has bits beyond length"}}) {
    auto r = bitmapFromBytes(c.n, c.raw);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

// The position in the list is the file index. A null entry counts as done, a full bitmap too, and
// neighbours join into inclusive ranges. A partial bitmap travels as base64, and one with nothing
// set is left out entirely.
TEST(BulkHave, BuildLookupSplit) {
  Bitmap full = withBits(2, {0, 1});
  Bitmap partial = withBits(4, {0});
  Bitmap none = newBitmap(3);
  Bitmap full2 = withBits(1, {0});
  std::vector<const Bitmap*> bms = {nullptr, &full, &partial, &none, &full2};
  Have h = buildHave(bms);
  EXPECT_EQ(h.done, (std::vector<DoneRange>{{0, 1}, {4, 4}}));
  EXPECT_EQ(h.files, (std::vector<HaveFile>{{2, crypto::base64Encode(partial.bytes())}}));

  EXPECT_TRUE(h.fileDone(0));
  EXPECT_TRUE(h.fileDone(1));
  EXPECT_FALSE(h.fileDone(2));
  EXPECT_FALSE(h.fileDone(3));
  EXPECT_TRUE(h.fileDone(4));
  auto bm = h.fileBitmap(2, 4);
  ASSERT_TRUE(bm.has_value());
  ASSERT_TRUE(bm->has_value());
  EXPECT_EQ(**bm, partial);
  // The outer result tells failure from success and the inner one whether the file has a bitmap:
  // file 3 has none, which is no error.
  auto missing = h.fileBitmap(3, 3);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(h.fileBitmap(2, 9).has_value());  // wrong chunk count
  Have badB64{{{1, "!!"}}, {}};
  EXPECT_FALSE(badB64.fileBitmap(1, 8).has_value());

  EXPECT_EQ(buildHave({}), Have{});
  auto pages = splitHave(Have{}, 5000);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], Have{});

  Have five{{{0, "AQ=="}, {1, "Ag=="}, {2, "BA=="}}, {{3, 5}, {7, 9}}};
  // The limit counts bitmaps and ranges together, bitmaps first. Five entries at two a page give
  // 2, 2 and 1, with the middle page holding one of each kind.
  pages = splitHave(five, 2);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], (Have{{{0, "AQ=="}, {1, "Ag=="}}, {}}));
  EXPECT_EQ(pages[1], (Have{{{2, "BA=="}}, {{3, 5}}}));
  EXPECT_EQ(pages[2], (Have{{}, {{7, 9}}}));
  Have merged;
  for (const Have& p : pages) merged.merge(p);
  EXPECT_EQ(merged, five);
  // A limit of 0 puts everything on one page.
  EXPECT_EQ(splitHave(five, 0).size(), 1u);
  EXPECT_EQ(splitHave(five, 5).size(), 1u);  // exactly full: no empty page after it
}

TEST(BulkHave, IndexAnswersLikeTheHave) {
  // Unordered, overlapping, touching and inverted ranges; a repeated file
  // entry whose first occurrence counts.
  Have h{{{3, "AQ=="}, {3, "Ag=="}, {8, "!!"}}, {{10, 12}, {2, 2}, {11, 20}, {21, 21}, {7, 5}, {UINT32_MAX, UINT32_MAX}}};
  HaveIndex index(h);
  // The probes cover range ends, their neighbours and the gaps. UINT32_MAX matters because adding
  // one to that end wraps to 0.
  for (uint32_t idx : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u, 10u, 15u, 20u, 21u, 22u, UINT32_MAX - 1, UINT32_MAX}) {
    EXPECT_EQ(index.fileDone(idx), h.fileDone(idx)) << idx;
    auto a = index.fileBitmap(idx, 2);
    auto b = h.fileBitmap(idx, 2);
    ASSERT_EQ(a.has_value(), b.has_value()) << idx;
    if (a) {
      EXPECT_EQ(*a, *b) << idx;
    }
  }
  // "AQ==" is 0x01, chunk 0, and "Ag==" is 0x02, chunk 1, so a set chunk 0 proves that the first
  // entry for file 3 was used.
  EXPECT_TRUE(index.fileBitmap(3, 2).value()->test(0));
}

}  // namespace
}  // namespace vormel::bulk
