// A byte stream over fixed bytes: reads hand them out in pieces of a chosen
// size, then report the end of the stream; writes are counted and dropped.
// With pauses, every other read finds nothing ready yet (a deadline error),
// as a non-blocking read between two arrivals does.
// For fuzz targets and tests of parsers that read from a ByteStream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "net/websocket.h"

namespace vormel::testing {

class MemoryStream final : public net::ByteStream {
 public:
  MemoryStream(std::span<const uint8_t> bytes, size_t piece, bool pauses = false)
      : bytes_(bytes.begin(), bytes.end()), piece_(piece ? piece : 1), pauses_(pauses) {}

  Result<size_t> readSome(uint8_t* buf, size_t n, Clock::time_point) override {
    if (pos_ >= bytes_.size()) return fail(Error("EOF", &net::kClosedError));
    if (pauses_ && (paused_ = !paused_)) return fail(Error("read: i/o timeout", &net::kTimeoutError));
    size_t k = std::min({n, piece_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  Status writeAll(std::span<const std::span<const uint8_t>> parts, Clock::time_point) override {
    for (auto p : parts) written_ += p.size();
    return {};
  }
  void shutdown() override { pos_ = bytes_.size(); }
  size_t written() const { return written_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t piece_;
  bool pauses_;
  bool paused_ = false;
  size_t pos_ = 0;
  size_t written_ = 0;
};

}  // namespace vormel::testing
