// One PipeWire video node consumed as pictures: the screen of a compositor's
// screen cast (a Mutter stream, or a portal's stream on the remote the portal
// hands out). Shared-memory buffers (BGRx, BGRA, RGBx, RGBA) are asked for;
// a DMA-BUF the compositor insists on is mapped when it is linear. The cursor
// arrives as stream metadata and is drawn into the picture here, as the X11
// back end draws XFixes' cursor. Compositors send a buffer only when the
// screen (or the cursor) changed, so a still screen costs nothing: the
// picture's sequence number moves only then.
//
// Threads: PipeWire's own loop thread (pw_thread_loop, one per stream)
// copies each buffer into the newest picture under a mutex; any thread reads
// it with copyPicture. The destructor disconnects and stops the loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::platform::wayland {

inline constexpr ErrorTag kPipeWireError{"pipewire stream"};

// The newest picture of a stream, BGRA in memory (B, G, R, A bytes), the
// cursor drawn in.
struct StreamPicture {
  std::vector<uint8_t> bgra;
  int width = 0, height = 0;
  int stride = 0;
  uint64_t sequence = 0;  // moves with every change of the picture or cursor
  uint64_t ptsUs = 0;     // steady-clock time it arrived
};

struct PipeWireStreamOptions {
  std::string name = "vormel";  // the stream's node name in the graph
  // How long open() waits for the stream to negotiate a format.
  std::chrono::milliseconds timeout{10000};
  std::function<void(std::string_view)> onLog;  // empty: the process log
  // Runs on the PipeWire thread when a new picture arrived (keep it short).
  std::function<void()> onPicture;
  // Runs on the PipeWire thread once, when the node went away or failed.
  std::function<void(std::string_view reason)> onEnded;
};

class PipeWireStream {
 public:
  // Connects to node `nodeId` on PipeWire: on the remote `fd` when it is not
  // -1 (a portal's OpenPipeWireRemote; the stream dups it), else the
  // environment's PipeWire (XDG_RUNTIME_DIR). Returns once a format has been
  // negotiated (size() is known), or fails with kPipeWireError.
  static Result<std::unique_ptr<PipeWireStream>> open(int fd, uint32_t nodeId, PipeWireStreamOptions options = {});
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // The negotiated picture size (it may change while streaming).
  void size(int* width, int* height) const;
  // Copies the newest picture into *out when its sequence differs from
  // out->sequence (the buffer is reused); false when there is none newer.
  bool copyPicture(StreamPicture* out) const;
  // Sequence of the newest picture, 0 before the first.
  uint64_t sequence() const;
  // Whether the node went away (or failed); why.
  bool ended() const;
  std::string endReason() const;
  // Buffers received and those that only moved the cursor, for tests and
  // the benchmark.
  uint64_t buffers() const;
  uint64_t cursorOnlyBuffers() const;
  // The negotiated memory ("memfd", "memptr", "dmabuf") and pixel format
  // ("BGRx", ...), for the log and tests.
  std::string negotiated() const;

  struct Impl;

 private:
  explicit PipeWireStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vormel::platform::wayland
