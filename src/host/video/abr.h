// The bitrate controller of one capture start: every 300 ms it judges the
// viewer's decode queue and the side path's send buffer and moves the
// encoder's bitrate between a floor and the preset's ceiling. Private to the
// bitrate worker; no locking.
#pragma once

#include <cstdint>

namespace vormel::host {

struct AbrSignal {
  double queueMs = 0;         // viewer's decode-queue delay (0 without fresh feedback)
  int samples = 0;            // measurements behind queueMs (0 without fresh feedback)
  uint32_t clientSeq = 0;     // newest frame the viewer reported
  uint32_t sentSeq = 0;       // newest frame handed to the transports
  uint64_t bufferedBytes = 0; // waiting in the side path's send buffer
  uint32_t channelDrops = 0;  // P-frames turned away by a full side-path buffer since the last evaluation
};

class AbrController {
 public:
  static constexpr int kMinKbps = 800;
  explicit AbrController(int maxKbps) : maxKbps(maxKbps), curKbps(maxKbps) {}

  struct Decision {
    int kbps;
    bool changed;
  };
  Decision update(const AbrSignal& s);

  const int minKbps = kMinKbps;
  const int maxKbps;
  int curKbps;
  int clearTicks = 0;
  uint32_t prevSentSeq = 0;
  uint32_t anchorSeq = 0;
  bool anchorArmed = false;
  int ticksSinceDecrease = 0;
};

}  // namespace vormel::host
