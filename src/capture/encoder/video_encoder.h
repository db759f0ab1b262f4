// Real-time H.264 / HEVC encoding of raw 4:2:0 pictures into Annex B access
// units, over FFmpeg libavcodec (libx264, libx265).
//
// Output contract (what the capture back ends hand on unchanged):
// - one access unit per picture, no frame reordering (no B-frames);
// - every NAL unit is preceded by the 4-byte start code 00 00 00 01;
// - a keyframe (IDR) access unit begins with the parameter sets
//   (SPS, PPS for H.264; VPS, SPS, PPS for HEVC);
// - the presentation time is the one passed to encode(), in microseconds.
//
// Threads: encode() runs on one thread at a time (the capture thread).
// setBitrate() may be called from any thread; it takes effect before the next
// picture, so rate control changes between frames without restarting the
// stream. hevc() and the size accessors never change after create().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::capture {

inline constexpr ErrorTag kEncoderError{"encoder"};

enum class PixelFormat {
  kI420,  // three planes: Y, U, V (chroma at half width and height)
  kNV12,  // two planes: Y, interleaved UV
};

struct EncoderConfig {
  int width = 0;  // even, 16..8192
  int height = 0;
  int fps = 60;
  int kbps = 10000;
  bool hevc = false;  // ask for HEVC; falls back to H.264 when unavailable
  PixelFormat format = PixelFormat::kI420;  // the format pictures usually arrive in
  // x264/x265 preset; empty chooses the default real-time preset.
  std::string preset;
  // Receives the encoder's own log lines ("VT: HEVC encoder unavailable, using H.264").
  std::function<void(std::string_view)> log;
};

// The x264 preset for a frame rate when the configuration names none: the
// best quality that keeps 1080p at that rate on at most 60 % of one core
// (bench/encode_bench.cpp measures it for each quality level; the table is
// in docs/encoder-settings.md).
const char* h264PresetFor(int fps);
inline constexpr const char* kDefaultHEVCPreset = "ultrafast";

// One raw picture; the planes are only read during encode(). Its YUV must be
// BT.601 in video range (Y 16..235, U and V 16..240), the form libyuv's
// ARGBToI420 and ARGBToNV12 write: the stream is labelled that way, and a
// decoder that converts back with another matrix shifts saturated colours.
struct Picture {
  PixelFormat format = PixelFormat::kI420;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // NV12 uses the first two
  int strides[3] = {0, 0, 0};
};

struct AccessUnit {
  const uint8_t* data;  // valid only during the callback
  size_t size;
  bool isKey;  // contains an IDR picture
  uint64_t ptsUs;
  int width;
  int height;
};

class VideoEncoder {
 public:
  using Sink = std::function<void(const AccessUnit&)>;

  static Result<std::unique_ptr<VideoEncoder>> create(EncoderConfig config);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Encodes one picture of the configured size and hands every access unit
  // it produces to sink (zero or more; with this configuration normally one).
  // forceKey makes this picture an IDR. An error concerns this picture only;
  // the encoder stays usable.
  Status encode(const Picture& picture, uint64_t ptsUs, bool forceKey, const Sink& sink);

  // New average bitrate in kbit/s (the burst limit follows at 1.5 times it).
  // Thread-safe; applied before the next picture. With HEVC the encoder is
  // reopened and the next picture is an IDR: FFmpeg's libx265 wrapper (5.1)
  // reads the rate only when it opens the encoder, and libx265 3.5's own
  // x265_encoder_reconfig, reached around the wrapper, accepts a new bitrate
  // and VBV limits but its rate control then keeps the old rate (measured:
  // new targets of 300 and 6000 kbit/s gave the same output rate for the
  // next 100 pictures), so a congested link would get no relief at all.
  void setBitrate(int kbps);

  bool hevc() const;
  int width() const;
  int height() const;
  int kbps() const;  // the bitrate the encoder runs at (after pending changes applied)
  const std::string& preset() const;

 private:
  struct Impl;
  explicit VideoEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The NAL units of an Annex B byte stream, without their start codes. Both
// 3-byte (00 00 01) and 4-byte (00 00 00 01) start codes are recognised; zero
// bytes in front of a start code belong to it, not to the preceding NAL unit.
// Bytes before the first start code are dropped, as are empty NAL units.
std::vector<std::span<const uint8_t>> splitNalUnits(std::span<const uint8_t> stream);

// Appends 00 00 00 01 and the NAL unit to out.
void appendNalUnit(std::vector<uint8_t>& out, std::span<const uint8_t> nal);

// The encoder of one capture start, for I420 pictures. On failure it logs
// "VT init=<code>" and the reason through log and returns null; the start
// then fails with the encoder result code.
std::unique_ptr<VideoEncoder> openCaptureEncoder(int width, int height, int fps, int kbps, bool hevc,
                                                 const std::string& preset,
                                                 std::function<void(std::string_view)> log);

}  // namespace vormel::capture
