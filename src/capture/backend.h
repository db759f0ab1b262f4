// The native side of screen capture: what a platform back end (X11, the
// synthetic test pattern, later macOS) provides to the portable capture code.
//
// Contract, shared by every back end:
// - At most one pipeline runs at a time. pipelineStart/pipelineStartWindow
//   return 0 when started, else a negative code (below); a failed start has
//   already undone itself, so the back end is stopped afterwards.
// - Once started, every encoded picture is delivered through
//   CaptureCallbacks::onFrame as one Annex B access unit (4-byte start codes;
//   a keyframe begins with the parameter sets: SPS, PPS for H.264; VPS, SPS,
//   PPS for HEVC), with no frame reordering. Callbacks may come from any
//   back-end thread at any time between the start and the return of
//   pipelineStop; none after pipelineStop has returned.
// - pipelineStop returns 0 on a clean stop (also when nothing runs), non-zero
//   when native resources could not be released.
// - The callbacks object must stay valid until the back end is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vormel::capture {

// Start result codes.
inline constexpr int kStartOK = 0;
inline constexpr int kStartAlreadyRunning = -1;
inline constexpr int kStartNoContent = -2;   // content query failed, or nothing to capture
inline constexpr int kStartNotFound = -3;    // display or window not found
inline constexpr int kStartEncoderFailed = -4;
inline constexpr int kStartOutputFailed = -5;
inline constexpr int kStartStreamFailed = -6;

// Fixed-layout enumeration records, filled by the back end.
struct DisplayRecord {
  uint32_t id;
  int32_t x, y, w, h, pw, ph;
  char name[128];
};

struct WindowRecord {
  uint32_t id;
  int32_t x, y, w, h;
  char app[64];     // NUL-terminated, at most 63 characters
  char title[192];  // NUL-terminated, at most 191 characters
};

struct CaptureCallbacks {
  // One encoded access unit; data is only valid during the call.
  std::function<void(const uint8_t* data, int32_t length, bool isKey, uint64_t ptsUs, int32_t w,
                     int32_t h)>
      onFrame;
  std::function<void(std::string_view message)> onLog;
  std::function<void()> onDisplaysReconfigured;
  // The running pipeline ended by itself (its display went away): no more
  // frames come until the next start; pipelineStop is still called as
  // usual. Called on a back-end thread, which must not be waited for here.
  std::function<void(std::string_view reason)> onStreamStopped;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  virtual const char* name() const = 0;  // "x11", "synthetic"

  virtual int pipelineStart(uint32_t displayId, int32_t fps, int32_t kbps, bool hevc) = 0;
  virtual int pipelineStartWindow(uint32_t windowId, int32_t fps, int32_t kbps, bool hevc) = 0;
  virtual int pipelineStop() = 0;
  virtual void pipelineForceKey() = 0;
  virtual void pipelineSetBitrate(int32_t kbps) = 0;
  virtual bool pipelineIsHEVC() = 0;

  // Count filled (0 or more) or a negative code (-2 time-out, -1 other).
  virtual int enumDisplays(DisplayRecord* records, int capacity) = 0;
  // Count filled; 0 when nothing or on failure.
  virtual int enumWindows(WindowRecord* records, int capacity) = 0;
  virtual void displayBounds(uint32_t id, int* x, int* y, int* w, int* h) = 0;
  // 0 when reconfiguration callbacks are (or already were) registered.
  virtual int watchDisplays() = 0;
};

}  // namespace vormel::capture
