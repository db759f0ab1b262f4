// The capture thread of the back ends whose pictures come from a PipeWire
// video stream (GNOME's screen casts, the desktop portal's): it wakes when
// the stream has a new picture (compositors send one only when the screen or
// the cursor changed), or at the frame interval while a keyframe or a tapped
// picture is asked for; it converts the newest picture to I420 (scaled to
// the start's size when the stream's differs) for an encoder thread of its
// own, which encodes through the back end's PipelineRunner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "capture/pipeline_runner.h"
#include "platform/wayland/pipewire_stream.h"

namespace vormel::platform::wayland {

// A start's stream and the wake-up of its capture thread; back ends add what
// they follow the stream by.
struct WakingStream {
  std::mutex mu;
  std::condition_variable_any cv;
  bool news = false;                   // under mu: a picture arrived, the stream ended or the session changed
  std::unique_ptr<PipeWireStream> pw;  // set before the thread starts; then the capture thread's

  void wake();
};

// What the back end says at each wake, before the stream is read.
enum class StreamTurn {
  kGoOn,      // read the stream
  kReplaced,  // s.pw is another stream now: its first picture is new
  kStop,      // the capture ends (the back end has said why)
};

struct StreamCaptureLoop {
  capture::PipelineRunner& runner;
  const char* encoderThread;                        // the encoder thread's name
  std::function<void(std::string_view)> log;        // the back end's log
  std::function<void(std::string_view)> stopped;    // onStreamStopped, may be empty
  std::string endedReason;                          // what stopped() is told when the stream ends
  std::function<StreamTurn()> turn;                 // empty: always kGoOn
  std::atomic<uint64_t>* converted = nullptr;       // pictures converted, counted here when set
  // The newest picture of an earlier capture of the same stream, to start
  // from, and where this capture leaves its newest one; may be null. A
  // compositor sends a new consumer of a still screen no picture, so a
  // restart (after a display change, a new viewer) would have nothing to
  // encode until the screen changes.
  StreamPicture* carried = nullptr;
};

// Runs until stop, the stream's end or the back end's kStop; w and h are
// the start's (even) picture size.
void runStreamCapture(std::stop_token stop, WakingStream& s, int w, int h, const StreamCaptureLoop& loop);

}  // namespace vormel::platform::wayland
