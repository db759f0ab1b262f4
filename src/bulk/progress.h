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

}  // namespace vormel::bulk
