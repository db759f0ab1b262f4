/*
 * Packs one flag per chunk of a file into 64-bit words and carries such sets in the have lists
 * that tell which files and chunks are already present. BuildHave turns one bitmap per file into
 * done ranges and encoded partial bitmaps, SplitHave cuts the result into pages, and Merge joins
 * lists again. FileBitmap decodes one file's entry against the chunk count its caller supplies.
 * Empty words_ stands for all bits clear, so readers check for it before indexing.
 */
#include "server/bulk/bitmap.h"

#include <bit>

#include "common/crypto.h"
#include "server/bulk/frame.h"

namespace vormel::bulk {

bool Bitmap::Test(uint32_t i) const {
  if (i >= n_ || words_.empty()) return false;
  return (words_[i / 64] >> (i % 64)) & 1;
}

bool Bitmap::Set(uint32_t i) {
  if (i >= n_) return false;
  // The first Set allocates the words. Widening before adding 63 keeps an n_ near the 32-bit limit
  // from wrapping to a tiny size.
  if (words_.empty()) words_.assign((static_cast<size_t>(n_) + 63) / 64, 0);
  uint64_t bit = uint64_t{1} << (i % 64);
  // A repeated chunk returns false before count_ moves, so count_ stays equal to the number of set
  // bits.
  if (words_[i / 64] & bit) return false;
  words_[i / 64] |= bit;
  ++count_;
  return true;
}

std::vector<uint8_t> Bitmap::Bytes() const {
  std::vector<uint8_t> out((static_cast<size_t>(n_) + 7) / 8, 0);
  if (words_.empty()) return out;
  // Lowest bit first: chunk 10 is bit 2 of byte 1.
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(words_[k / 8] >> ((k % 8) * 8));
  return out;
}

Result<Bitmap> BitmapFromBytes(uint32_t n, std::span<const uint8_t> raw) {
  size_t want = (static_cast<size_t>(n) + 7) / 8;
  if (raw.size() != want) return fail("bulk: bitmap length mismatch");
  // With n = 10 the second byte may use only its two low bits. A higher one would be counted below
  // although Test can never reach it.
  if (n % 8 != 0 && (raw.back() >> (n % 8)) != 0) return fail("bulk: bitmap has bits beyond length");
  Bitmap bm(n);
  uint64_t count = 0;
  for (uint8_t b : raw) count += static_cast<uint64_t>(std::popcount(b));
  if (count == 0) return bm;  // keep the words unallocated until a Set
  bm.words_.assign((static_cast<size_t>(n) + 63) / 64, 0);
  for (size_t k = 0; k < raw.size(); ++k) bm.words_[k / 8] |= uint64_t{raw[k]} << ((k % 8) * 8);
  bm.count_ = static_cast<uint32_t>(count);
  return bm;
}

Result<std::optional<Bitmap>> Have::FileBitmap(uint32_t idx, uint32_t chunks) const {
  for (const HaveFile& f : Files) {
    if (f.Idx != idx) continue;
    auto raw = crypto::base64Decode(f.Bitmap);
    if (!raw) return fail(raw.error());
    auto bm = BitmapFromBytes(chunks, *raw);
    if (!bm) return fail(bm.error());
    return std::optional<Bitmap>(std::move(*bm));
  }
  return std::optional<Bitmap>();
}

bool Have::FileDone(uint32_t idx) const {
  for (const DoneRange& r : Done) {
    if (idx >= r.First && idx <= r.Last) return true;
  }
  return false;
}

void Have::Merge(const Have& other) {
  Files.insert(Files.end(), other.Files.begin(), other.Files.end());
  Done.insert(Done.end(), other.Done.begin(), other.Done.end());
}

Have BuildHave(std::span<const Bitmap* const> bitmaps) {
  Have h;
  std::optional<uint32_t> runStart;
  for (size_t i = 0; i < bitmaps.size(); ++i) {
    uint32_t idx = static_cast<uint32_t>(i);
    const Bitmap* bm = bitmaps[i];
    if (bm == nullptr || bm->Full()) {
      if (!runStart) runStart = idx;
      continue;
    }
    if (runStart) {
      // A run ends just before the first incomplete file: null, full, partial, full gives ranges
      // 0-1 and 3-3, with a bitmap for file 2.
      h.Done.push_back({*runStart, idx - 1});
      runStart.reset();
    }
    if (bm->Count() > 0) h.Files.push_back({idx, crypto::base64Encode(bm->Bytes())});
  }
  if (runStart) h.Done.push_back({*runStart, static_cast<uint32_t>(bitmaps.size() - 1)});
  return h;
}

std::vector<Have> SplitHave(const Have& have, int perPage) {
  if (perPage <= 0) perPage = kPageSize;
  std::vector<Have> pages;
  Have cur;
  int count = 0;
  auto countOne = [&] {
    if (++count == perPage) {
      pages.push_back(std::move(cur));
      cur = Have{};
      count = 0;
    }
  };
  for (const HaveFile& f : have.Files) {
    cur.Files.push_back(f);
    countOne();
  }
  for (const DoneRange& r : have.Done) {
    cur.Done.push_back(r);
    countOne();
  }
  // An empty have still yields one empty page.
  if (count > 0 || pages.empty()) pages.push_back(std::move(cur));
  return pages;
}

}  // namespace vormel::bulk
