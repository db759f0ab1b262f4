/*
 * Trims by moving a start index inside one string, and uses the running total to turn absolute
 * offsets into positions in it.
 */
#include "host/shell/shell_ringbuf.h"

#include <algorithm>

namespace vormel::host {

void RingBuf::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  total_ += static_cast<int64_t>(bytes.size());
  if (bytes.size() >= cap_) {
    buf_.assign(bytes.substr(bytes.size() - cap_));
    start_ = 0;
    return;
  }
  buf_.append(bytes);
  if (buf_.size() - start_ > cap_) start_ = buf_.size() - cap_;
  if (start_ > cap_) {
    buf_.erase(0, start_);
    start_ = 0;
  }
}

RingBuf::Drained RingBuf::drainSince(int64_t since) const {
  std::lock_guard lock(mu_);
  Drained d;
  const int64_t kept = static_cast<int64_t>(buf_.size() - start_);
  const int64_t first = total_ - kept;
  const int64_t from = std::max(since, first);
  // With total_ 100 and 40 bytes kept, first is 60: since 70 skips 10 kept bytes, since 50 returns
  // all 40 with lost set.
  if (from < total_) d.data.assign(buf_, start_ + static_cast<size_t>(from - first));
  d.end = total_;
  d.lost = since < first;
  return d;
}

int64_t RingBuf::tip() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace vormel::host
