// Delivery counters of a sender or receiver.
#pragma once

#include <cstdint>

namespace vormel::bulk {

struct Progress {
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  uint32_t FilesDone = 0;
  uint32_t FilesTotal = 0;
  bool operator==(const Progress&) const = default;
};

}  // namespace vormel::bulk
