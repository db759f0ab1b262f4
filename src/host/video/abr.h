// The bitrate controller of one capture start: every 300 ms it judges the
// viewer's decode queue and the side path's send buffer and moves the
// encoder's bitrate between a floor and the preset's ceiling, and the
// capture's frame rate between a floor and the preset's rate. The frame rate
// follows the viewer only: a viewer that falls behind the stream (a standing
// queue in its decoder, fewer pictures decoded than sent while they wait, or
// pictures dropped) is sent fewer pictures than it decodes, rather than more
// than it can show; once it keeps up the rate climbs back in steps. Private
// to the bitrate worker; no locking.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vormel::host {

struct AbrSignal {
  double queueMs = 0;         // viewer's decode-queue delay (0 without fresh feedback)
  int samples = 0;            // measurements behind queueMs (0 without fresh feedback)
  uint32_t clientSeq = 0;     // newest frame the viewer reported
  uint32_t sentSeq = 0;       // newest frame handed to the transports
  uint64_t bufferedBytes = 0; // waiting in the side path's send buffer
  uint32_t channelDrops = 0;  // P-frames turned away by a full side-path buffer since the last evaluation
  double viewerFps = 0;       // pictures the viewer decoded per second (0 without fresh feedback or unknown)
  int viewerDrops = 0;        // pictures the viewer dropped in its report's window (0 without fresh feedback)
  int viewerBacklog = 0;      // pictures waiting in the viewer's decoder (0 without fresh feedback)
  std::chrono::steady_clock::time_point at{};  // when the evaluation runs (the sent rate is measured between them)
};

class AbrController {
 public:
  static constexpr int kMinKbps = 800;
  static constexpr int kMinFps = 5;
  explicit AbrController(int maxKbps, int maxFps = 60)
      : maxKbps(maxKbps), curKbps(maxKbps), maxFps(std::max(maxFps, kMinFps)), curFps(this->maxFps) {}

  struct Decision {
    int kbps;
    bool changed;
    int fps = 0;
    bool fpsChanged = false;
  };
  Decision update(const AbrSignal& s);
  void updateFrameRate(const AbrSignal& s, double sentFps);

  const int minKbps = kMinKbps;
  const int maxKbps;
  int curKbps;
  const int minFps = kMinFps;
  const int maxFps;
  int curFps;
  int clearTicks = 0;
  uint32_t prevSentSeq = 0;
  uint32_t anchorSeq = 0;
  bool anchorArmed = false;
  int ticksSinceDecrease = 0;
  bool judgedBefore = false;
  std::chrono::steady_clock::time_point prevAt{};
  int fpsClearTicks = 0;
  uint32_t fpsAnchorSeq = 0;
  bool fpsAnchorArmed = false;
  int ticksSinceFpsCut = 0;
};

}  // namespace vormel::host
