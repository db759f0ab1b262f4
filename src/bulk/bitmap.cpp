/*
 * Keeps sets of received chunks as bits in 64-bit words and turns them into a compact Have and
 * back. buildHave() summarises the bitmaps of a job, splitHave() cuts the result into pages and
 * Have::merge() joins them again. Lookups go through Have by scanning or through HaveIndex, which
 * sorts and merges the ranges up front; both decode a file's bitmap with the same helper and its
 * length checks.
 */
#include "bulk/bitmap.h"

#include <algorithm>
#include <bit>

#include "base/crypto.h"
#include "bulk/frame.h"

namespace vormel::bulk {

bool Bitmap::test(uint32_t i) const {
  if (i >= n_ || words_.empty()) return false;
  return (words_[i / 64] >> (i % 64)) & 1;
}

bool Bitmap::set(uint32_t i) {
  if (i >= n_) return false;
  // Widened before adding 63, which would wrap in 32 bits for n_ near the maximum.
  if (words_.empty()) words_.assign((static_cast<size_t>(n_) + 63) / 64, 0);
  uint64_t bit = uint64_t{1} << (i % 64);
  // A repeated bit must return before ++count_: full() relies on count_ being the number of set
  // bits.
  if (words_[i / 64] & bit) return false;
  words_[i / 64] |= bit;
  ++count_;
  return true;
}

std::vector<uint8_t> Bitmap::bytes() const {
  std::vector<uint8_t> out((static_cast<size_t>(n_) + 7) / 8, 0);
  if (words_.empty()) return out;
  // Shifting makes the layout independent of the host's byte order: byte 9 is bits 8 to 15 of word
  // 1.
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(words_[k / 8] >> ((k % 8) * 8));
  return out;
}

Result<Bitmap> bitmapFromBytes(uint32_t n, std::span<const uint8_t> raw) {
  size_t want = (static_cast<size_t>(n) + 7) / 8;
  if (raw.size() != want) return fail("bulk: bitmap length mismatch");
  // For n = 10 there are two bytes and the last may use bits 0 and 1 only, so raw.back() >> 2 must
  // be 0. A nonzero n % 8 also means raw is not empty here.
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

namespace {

Result<std::optional<Bitmap>> decodeHaveFile(const HaveFile& f, uint32_t chunks) {
  auto raw = crypto::base64Decode(f.bitmap);
  if (!raw) return fail(raw.error());
  auto bm = bitmapFromBytes(chunks, *raw);
  if (!bm) return fail(bm.error());
  return std::optional<Bitmap>(std::move(*bm));
}

}  // namespace

Result<std::optional<Bitmap>> Have::fileBitmap(uint32_t idx, uint32_t chunks) const {
  for (const HaveFile& f : files) {
    if (f.idx == idx) return decodeHaveFile(f, chunks);
  }
  return std::optional<Bitmap>();
}

bool Have::fileDone(uint32_t idx) const {
  for (const DoneRange& r : done) {
    if (idx >= r.first && idx <= r.last) return true;
  }
  return false;
}

void Have::merge(const Have& other) {
  files.insert(files.end(), other.files.begin(), other.files.end());
  done.insert(done.end(), other.done.begin(), other.done.end());
}

HaveIndex::HaveIndex(const Have& have) : have_(have) {
  std::vector<DoneRange> sorted;
  for (const DoneRange& r : have.done) {
    if (r.first <= r.last) sorted.push_back(r);  // an inverted range holds no index
  }
  std::sort(sorted.begin(), sorted.end(), [](const DoneRange& a, const DoneRange& b) { return a.first < b.first; });
  for (const DoneRange& r : sorted) {
    // Compared in 64 bits because last + 1 would wrap to 0 at the largest index. Ranges 0-3 and
    // 4-6 touch and become 0-6, while 0-3 and 5-6 stay apart.
    if (!done_.empty() && uint64_t{r.first} <= uint64_t{done_.back().last} + 1) {
      done_.back().last = std::max(done_.back().last, r.last);
    } else {
      done_.push_back(r);
    }
  }
  first_.reserve(have.files.size());
  // emplace() leaves an existing key alone, so a repeated index keeps its first entry, the one the
  // scan in Have::fileBitmap() finds.
  for (size_t k = 0; k < have.files.size(); ++k) first_.emplace(have.files[k].idx, k);
}

bool HaveIndex::fileDone(uint32_t idx) const {
  // Finds the first range that starts after idx. The ranges are sorted and disjoint, so only the
  // one before it can hold idx.
  auto it = std::upper_bound(done_.begin(), done_.end(), idx,
                             [](uint32_t v, const DoneRange& r) { return v < r.first; });
  return it != done_.begin() && std::prev(it)->last >= idx;
}

Result<std::optional<Bitmap>> HaveIndex::fileBitmap(uint32_t idx, uint32_t chunks) const {
  auto it = first_.find(idx);
  if (it == first_.end()) return std::optional<Bitmap>();
  return decodeHaveFile(have_.files[it->second], chunks);
}

Have buildHave(std::span<const Bitmap* const> bitmaps) {
  Have h;
  std::optional<uint32_t> runStart;
  for (size_t i = 0; i < bitmaps.size(); ++i) {
    uint32_t idx = static_cast<uint32_t>(i);
    const Bitmap* bm = bitmaps[i];
    // A file of zero chunks has count 0 equal to its length, so it is full and joins the run.
    if (bm == nullptr || bm->full()) {
      if (!runStart) runStart = idx;
      continue;
    }
    if (runStart) {
      // runStart was set by an earlier file, so idx is at least 1 and idx - 1 cannot wrap.
      h.done.push_back({*runStart, idx - 1});
      runStart.reset();
    }
    if (bm->count() > 0) h.files.push_back({idx, crypto::base64Encode(bm->bytes())});
  }
  if (runStart) h.done.push_back({*runStart, static_cast<uint32_t>(bitmaps.size() - 1)});
  return h;
}

std::vector<Have> splitHave(const Have& have, int perPage) {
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
  for (const HaveFile& f : have.files) {
    cur.files.push_back(f);
    countOne();
  }
  for (const DoneRange& r : have.done) {
    cur.done.push_back(r);
    countOne();
  }
  // When the last entry filled a page, count is back at 0 and no empty page follows.
  if (count > 0 || pages.empty()) pages.push_back(std::move(cur));
  return pages;
}

}  // namespace vormel::bulk
