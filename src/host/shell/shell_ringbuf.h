// The output buffer of a terminal: keeps the newest `cap` bytes and counts
// every byte ever written, so offsets handed out are absolute and a reader
// can tell what it missed after trimming.
//
// Thread safety: every operation takes mu_. One writer (the terminal's output
// reader) and any number of readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vormel::host {

class RingBuf {
 public:
  explicit RingBuf(size_t cap) : cap_(cap) {}

  void write(std::string_view bytes);

  struct Drained {
    std::string data;  // bytes from the asked offset, or from the oldest kept byte
    int64_t end = 0;   // absolute offset after the last byte
    bool lost = false; // the asked offset had already been trimmed away
  };
  Drained drainSince(int64_t since) const;
  int64_t tip() const;

 private:
  mutable std::mutex mu_;
  // Kept bytes are buf_[start_, end); trimming moves start_ and compacts
  // only when the dead prefix grows past cap_, so each byte moves at most
  // once per cap_ bytes written.
  std::string buf_;
  size_t start_ = 0;
  const size_t cap_;
  int64_t total_ = 0;
};

}  // namespace vormel::host
