// Delivery counters of a sender or receiver.
#pragma once

#include <cstdint>

namespace vormel::bulk {

struct Progress {
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  uint32_t filesDone = 0;
  uint32_t filesTotal = 0;
  bool operator==(const Progress&) const = default;
};

// How the files of a receiving side were settled without being sent: kept
// (there already with the same size and modification time) or skipped
// (there and different, and not to be replaced).
struct Outcome {
  uint32_t kept = 0;
  uint32_t skipped = 0;
  bool operator==(const Outcome&) const = default;
};

}  // namespace vormel::bulk
