// Which chunks a receiver holds: per-file chunk bitmaps and the job-wide
// Have that lists complete files as index ranges and partial files as
// base64 bitmaps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vormel::bulk {

// A set of chunk indices below Len(). Set, Test and Full are constant time;
// the words are allocated on the first Set, so a bitmap of a huge (for
// example hostile) chunk count costs nothing until chunks arrive.
// Not thread safe; the owner guards it.
class Bitmap {
 public:
  Bitmap() = default;
  explicit Bitmap(uint32_t n) : n_(n) {}

  uint32_t len() const { return n_; }
  uint32_t count() const { return count_; }
  bool full() const { return count_ == n_; }
  bool test(uint32_t i) const;
  // Sets bit i; false (and no change) when i >= Len() or the bit was set.
  bool set(uint32_t i);
  // ceil(n / 8) bytes, chunk i at bit i % 8 (least significant first) of
  // byte i / 8; bits beyond n are zero.
  std::vector<uint8_t> bytes() const;

  bool operator==(const Bitmap& o) const { return bytes() == o.bytes() && n_ == o.n_; }

 private:
  friend Result<Bitmap> bitmapFromBytes(uint32_t n, std::span<const uint8_t> raw);
  uint32_t n_ = 0;
  uint32_t count_ = 0;
  std::vector<uint64_t> words_;  // empty, or ceil(n / 64) words
};

inline Bitmap newBitmap(uint32_t n) { return Bitmap(n); }
// The inverse of Bytes: "bulk: bitmap length mismatch" unless raw holds
// ceil(n / 8) bytes, "bulk: bitmap has bits beyond length" when a bit at or
// above n is set.
Result<Bitmap> bitmapFromBytes(uint32_t n, std::span<const uint8_t> raw);
// An independent copy, to be written out without holding the owner's lock.
inline Bitmap snapshotBitmap(const Bitmap& bm) { return bm; }

struct HaveFile {
  uint32_t idx = 0;
  std::string bitmap;  // standard padded base64 of the byte form
  bool operator==(const HaveFile&) const = default;
};

// An inclusive range of file indices that need no data.
struct DoneRange {
  uint32_t first = 0;
  uint32_t last = 0;
  bool operator==(const DoneRange&) const = default;
};

struct Have {
  std::vector<HaveFile> files;
  std::vector<DoneRange> done;
  bool operator==(const Have&) const = default;

  // The bitmap of file idx (chunks chunks) when Files lists it, nullopt when
  // it does not; a bad base64 text or byte form is an error.
  Result<std::optional<Bitmap>> fileBitmap(uint32_t idx, uint32_t chunks) const;
  // True when idx lies in a Done range.
  bool fileDone(uint32_t idx) const;
  // Appends other's entries after this one's.
  void merge(const Have& other);
};

// A Have indexed for lookups by file index: fileDone is a binary search over
// merged ranges and fileBitmap a hash lookup, so a long have from a peer
// costs O(log n) per file instead of a scan. Answers exactly as Have's own
// fileDone and fileBitmap do. Keeps a reference to have.
class HaveIndex {
 public:
  explicit HaveIndex(const Have& have);
  bool fileDone(uint32_t idx) const;
  Result<std::optional<Bitmap>> fileBitmap(uint32_t idx, uint32_t chunks) const;

 private:
  const Have& have_;
  std::vector<DoneRange> done_;                  // sorted, disjoint, not touching
  std::unordered_map<uint32_t, size_t> first_;  // file index -> first entry in Files
};

// One bitmap per manifest file, in file order; null means the file needs
// nothing. Runs of missing or full bitmaps become Done ranges; partial
// bitmaps with at least one bit become Files; empty bitmaps appear nowhere.
Have buildHave(std::span<const Bitmap* const> bitmaps);

// Pages of at most perPage entries (<= 0 means kPageSize): Files first, then
// Done ranges. An empty Have gives one empty page. Concatenated with Merge,
// the pages give back have.
std::vector<Have> splitHave(const Have& have, int perPage);

}  // namespace vormel::bulk
