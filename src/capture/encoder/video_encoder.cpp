#include "capture/encoder/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace vormel::capture {
namespace {

constexpr int kMaxDimension = 8192;
constexpr int kMaxKbps = 1'000'000;

std::string averrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof(buf));
  return buf;
}

Error encoderError(std::string message, int code = 0) {
  return Error(std::move(message), &kEncoderError, code);
}

// libx264 and libx265 report through av_log at the informational level by
// default (CPU flags, final statistics); the host only wants real errors.
void quietLibraryLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
  });
}

int nalType(std::span<const uint8_t> nal, bool hevc) {
  if (nal.empty()) return -1;
  return hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
}

bool isParameterSet(int type, bool hevc) {
  return hevc ? (type == 32 || type == 33 || type == 34) : (type == 7 || type == 8);
}

bool isIdr(int type, bool hevc) { return hevc ? (type == 19 || type == 20) : type == 5; }

void freeNothing(void*, uint8_t*) {}

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

void setOption(AVCodecContext* ctx, const char* name, const std::string& value) {
  // A codec without the option keeps its default, like an encoder property
  // the platform does not know.
  av_opt_set(ctx->priv_data, name, value.c_str(), 0);
}

// The rate control fields: average kbps, at most 1.5 times it over any one
// second (VBV maximum rate with a one-second buffer).
void setRate(AVCodecContext* ctx, int kbps) {
  ctx->bit_rate = int64_t{kbps} * 1000;
  ctx->rc_max_rate = int64_t{kbps} * 1500;
  ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(int64_t{kbps} * 1500, INT32_MAX));
}

int encoderThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n == 0 ? 2u : n, 1u, 4u));
}

Result<CodecContextPtr> openContext(bool hevc, const EncoderConfig& cfg, AVPixelFormat pixFmt,
                                    int kbps, const std::string& preset) {
  const char* name = hevc ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return fail(encoderError(fmt::format("{} encoder not available", name)));
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return fail(encoderError("out of memory", AVERROR(ENOMEM)));

  ctx->width = cfg.width;
  ctx->height = cfg.height;
  ctx->pix_fmt = pixFmt;
  ctx->time_base = AVRational{1, 1'000'000};
  ctx->framerate = AVRational{cfg.fps, 1};
  ctx->gop_size = cfg.fps * 10;
  ctx->max_b_frames = 0;
  setRate(ctx.get(), kbps);
  // The stream says how its YUV was made, and decoders (browsers included)
  // convert back with exactly that: BT.601 coefficients in video range, as
  // libyuv's ARGBToI420 produces them (see Picture). The primaries and
  // transfer are those of the sRGB screen the pictures come from.
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  // No AV_CODEC_FLAG_GLOBAL_HEADER: the parameter sets then travel in band,
  // in front of every keyframe.

  setOption(ctx.get(), "preset", preset);
  setOption(ctx.get(), "tune", "zerolatency");
  setOption(ctx.get(), "forced-idr", "1");
  if (hevc) {
    // One frame thread: more would delay output by a frame each; x265's
    // wavefront pool still spreads a picture over the cores.
    ctx->thread_count = 1;
    setOption(ctx.get(), "profile", "main");
    setOption(ctx.get(), "x265-params",
              fmt::format("repeat-headers=1:annexb=1:open-gop=0:scenecut=0:keyint={}:"
                          "bframes=0:sao=1:vbv-maxrate={}:vbv-bufsize={}:log-level=error",
                          cfg.fps * 10, int64_t{kbps} * 3 / 2, int64_t{kbps} * 3 / 2));
  } else {
    // Sliced threads encode one picture on all threads at once, so they add
    // no latency (frame threads would add a frame per thread).
    ctx->thread_count = encoderThreads();
    ctx->thread_type = FF_THREAD_SLICE;
    setOption(ctx.get(), "profile", "high");
    // Periodic intra refresh instead of a keyframe every gop_size pictures:
    // a column of intra blocks sweeps the picture once per period, so no
    // picture is a whole keyframe (a keyframe is many times a P-frame: over
    // a lossy link its transfer alone froze the picture for most of a second
    // every ten). Every area is still coded afresh at least every 10 s;
    // forced keyframes stay IDR (forced-idr).
    setOption(ctx.get(), "x264-params", "scenecut=0:repeat-headers=1:annexb=1:bframes=0:intra-refresh=1");
  }

  int rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) {
    return fail(encoderError(fmt::format("open {}: {}", name, averrorText(rc)), rc));
  }
  return ctx;
}

}  // namespace

std::vector<std::span<const uint8_t>> splitNalUnits(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  const size_t n = s.size();
  size_t start = SIZE_MAX;  // first byte of the NAL unit being collected
  size_t i = 0;
  auto close = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && s[end - 1] == 0) --end;  // zero bytes belong to the next start code
    if (end > start) out.push_back(s.subspan(start, end - start));
  };
  while (i + 2 < n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
      continue;
    }
    // Fast skip: a start code needs a zero at i+2 when s[i+2] > 1.
    i += (s[i + 2] > 1) ? 3 : 1;
  }
  close(n);
  return out;
}

void appendNalUnit(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

struct VideoEncoder::Impl {
  EncoderConfig cfg;
  bool hevc = false;
  std::string preset;
  AVPixelFormat pixFmt = AV_PIX_FMT_YUV420P;
  CodecContextPtr ctx;
  FramePtr frame;      // wraps the caller's planes
  FramePtr converted;  // owned planes when the caller's format differs
  PacketPtr packet;
  AVBufferRef* borrowed = nullptr;  // a no-op buffer that marks wrapped planes as referenced
  std::atomic<int> kbps{0};  // written by the encoding thread only
  std::atomic<int> pendingKbps{0};
  bool keyAfterReopen = false;
  int64_t lastPts = INT64_MIN;
  std::vector<uint8_t> out;
  std::vector<uint8_t> parameterSets;  // Annex B, from the latest keyframe

  ~Impl() { av_buffer_unref(&borrowed); }

  void log(std::string_view line) const {
    if (cfg.log) cfg.log(line);
  }

  void applyPendingBitrate() {
    int want = pendingKbps.exchange(0);
    if (want <= 0 || want == kbps) return;
    if (!hevc) {
      // libx264 compares these with its running parameters before each
      // picture and calls x264_encoder_reconfig when they differ.
      setRate(ctx.get(), want);
      kbps = want;
      return;
    }
    auto reopened = openContext(true, cfg, pixFmt, want, preset);
    if (!reopened) {
      log(fmt::format("encoder: bitrate change to {} kbps failed: {}", want,
                      reopened.error().message()));
      return;
    }
    ctx = std::move(*reopened);
    kbps = want;
    keyAfterReopen = true;
  }

  Status prepareFrame(const Picture& pic) {
    const int w = cfg.width, h = cfg.height;
    const bool nv12 = pic.format == PixelFormat::kNV12;
    const int planes = nv12 ? 2 : 3;
    for (int p = 0; p < planes; ++p) {
      int minStride = p == 0 ? w : (nv12 ? w : w / 2);
      if (pic.planes[p] == nullptr || pic.strides[p] < minStride) {
        return fail(encoderError(fmt::format("picture plane {} missing or stride too small", p)));
      }
    }
    AVFrame* f = frame.get();
    av_frame_unref(f);
    const bool wantNV12 = pixFmt == AV_PIX_FMT_NV12;
    if (nv12 == wantNV12) {
      for (int p = 0; p < planes; ++p) {
        f->data[p] = const_cast<uint8_t*>(pic.planes[p]);
        f->linesize[p] = pic.strides[p];
      }
      // The encoders copy the picture during the call, so borrowing the
      // caller's planes is safe; the buffer reference only satisfies
      // libavcodec's reference counting.
      f->buf[0] = av_buffer_ref(borrowed);
      if (f->buf[0] == nullptr) return fail(encoderError("out of memory", AVERROR(ENOMEM)));
    } else {
      if (!converted) {
        converted.reset(av_frame_alloc());
        if (!converted) return fail(encoderError("out of memory", AVERROR(ENOMEM)));
        converted->format = pixFmt;
        converted->width = w;
        converted->height = h;
        int rc = av_frame_get_buffer(converted.get(), 0);
        if (rc < 0) {
          converted.reset();
          return fail(encoderError("allocate conversion picture: " + averrorText(rc), rc));
        }
      }
      AVFrame* c = converted.get();
      for (int y = 0; y < h; ++y) {
        std::memcpy(c->data[0] + y * c->linesize[0], pic.planes[0] + y * pic.strides[0], w);
      }
      const int cw = w / 2, ch = h / 2;
      for (int y = 0; y < ch; ++y) {
        if (nv12) {  // UV interleaved -> U, V planes
          const uint8_t* uv = pic.planes[1] + y * pic.strides[1];
          uint8_t* u = c->data[1] + y * c->linesize[1];
          uint8_t* v = c->data[2] + y * c->linesize[2];
          for (int x = 0; x < cw; ++x) {
            u[x] = uv[2 * x];
            v[x] = uv[2 * x + 1];
          }
        } else {  // U, V planes -> UV interleaved
          const uint8_t* u = pic.planes[1] + y * pic.strides[1];
          const uint8_t* v = pic.planes[2] + y * pic.strides[2];
          uint8_t* uv = c->data[1] + y * c->linesize[1];
          for (int x = 0; x < cw; ++x) {
            uv[2 * x] = u[x];
            uv[2 * x + 1] = v[x];
          }
        }
      }
      int rc = av_frame_ref(f, c);
      if (rc < 0) return fail(encoderError("reference picture: " + averrorText(rc), rc));
    }
    f->format = pixFmt;
    f->width = w;
    f->height = h;
    return {};
  }

  void deliver(const AVPacket* pkt, const Sink& sink) {
    auto nals = splitNalUnits({pkt->data, static_cast<size_t>(pkt->size)});
    bool key = false, hasParams = false;
    for (auto nal : nals) {
      int t = nalType(nal, hevc);
      key = key || isIdr(t, hevc);
      hasParams = hasParams || isParameterSet(t, hevc);
    }
    out.clear();
    if (key) {
      // Parameter sets first, in the order the encoder wrote them; should an
      // encoder ever leave them out, the previous keyframe's serve.
      if (hasParams) {
        parameterSets.clear();
        for (auto nal : nals) {
          if (isParameterSet(nalType(nal, hevc), hevc)) appendNalUnit(parameterSets, nal);
        }
      }
      out.insert(out.end(), parameterSets.begin(), parameterSets.end());
      for (auto nal : nals) {
        if (!isParameterSet(nalType(nal, hevc), hevc)) appendNalUnit(out, nal);
      }
    } else {
      for (auto nal : nals) appendNalUnit(out, nal);
    }
    if (out.empty()) return;
    sink(AccessUnit{out.data(), out.size(), key, static_cast<uint64_t>(pkt->pts), cfg.width,
                    cfg.height});
  }
};

VideoEncoder::VideoEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoEncoder::~VideoEncoder() = default;

// At 60 fps ultrafast: on two cores superfast takes a whole core for 1080p
// (twice ultrafast's CPU per picture) and its encode alone pushes capture to
// queued past 10 ms at p99, for no better picture at these bitrates. At
// 30 fps the low bitrate of the "speed" level binds, and superfast's better
// coding shows (about 1 dB) on a quarter of a core.
const char* h264PresetFor(int fps) { return fps <= 30 ? "superfast" : "ultrafast"; }

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::create(EncoderConfig config) {
  quietLibraryLogging();
  if (config.width < 16 || config.height < 16 || config.width > kMaxDimension ||
      config.height > kMaxDimension || config.width % 2 != 0 || config.height % 2 != 0) {
    return fail(encoderError(
        fmt::format("unsupported picture size {}x{}", config.width, config.height),
        AVERROR(EINVAL)));
  }
  if (config.fps < 1 || config.fps > 240) {
    return fail(encoderError(fmt::format("unsupported frame rate {}", config.fps), AVERROR(EINVAL)));
  }
  if (config.kbps < 1) {
    return fail(encoderError(fmt::format("unsupported bitrate {} kbps", config.kbps),
                             AVERROR(EINVAL)));
  }
  config.kbps = std::min(config.kbps, kMaxKbps);

  auto impl = std::make_unique<Impl>();
  impl->cfg = config;
  impl->kbps.store(config.kbps);
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  static uint8_t dummy;
  impl->borrowed = av_buffer_create(&dummy, 1, freeNothing, nullptr, AV_BUFFER_FLAG_READONLY);
  if (!impl->frame || !impl->packet || impl->borrowed == nullptr) {
    return fail(encoderError("out of memory", AVERROR(ENOMEM)));
  }

  if (config.hevc) {
    impl->preset = config.preset.empty() ? kDefaultHEVCPreset : config.preset;
    impl->pixFmt = AV_PIX_FMT_YUV420P;  // libx265 takes planar 4:2:0 only
    auto ctx = openContext(true, config, impl->pixFmt, config.kbps, impl->preset);
    if (ctx) {
      impl->ctx = std::move(*ctx);
      impl->hevc = true;
    } else {
      impl->log("VT: HEVC encoder unavailable, using H.264");
    }
  }
  if (!impl->hevc) {
    impl->preset = config.preset.empty() ? h264PresetFor(config.fps) : config.preset;
    impl->pixFmt = config.format == PixelFormat::kNV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    auto ctx = openContext(false, config, impl->pixFmt, config.kbps, impl->preset);
    if (!ctx) return fail(ctx.error());
    impl->ctx = std::move(*ctx);
  }
  return std::unique_ptr<VideoEncoder>(new VideoEncoder(std::move(impl)));
}

Status VideoEncoder::encode(const Picture& picture, uint64_t ptsUs, bool forceKey,
                            const Sink& sink) {
  Impl& m = *impl_;
  m.applyPendingBitrate();
  if (auto st = m.prepareFrame(picture); !st) return st;

  // Encoders want strictly increasing time stamps; a repeated one is nudged.
  int64_t pts = static_cast<int64_t>(std::min<uint64_t>(ptsUs, INT64_MAX));
  if (m.lastPts != INT64_MIN && pts <= m.lastPts) pts = m.lastPts + 1;
  m.lastPts = pts;

  AVFrame* f = m.frame.get();
  f->pts = pts;
  const bool key = forceKey || m.keyAfterReopen;
  f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  m.keyAfterReopen = false;

  int rc = avcodec_send_frame(m.ctx.get(), f);
  av_frame_unref(f);
  if (rc < 0) return fail(encoderError("send picture: " + averrorText(rc), rc));
  for (;;) {
    rc = avcodec_receive_packet(m.ctx.get(), m.packet.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return fail(encoderError("receive packet: " + averrorText(rc), rc));
    m.deliver(m.packet.get(), sink);
    av_packet_unref(m.packet.get());
  }
  return {};
}

void VideoEncoder::setBitrate(int kbps) {
  if (kbps < 1) return;
  impl_->pendingKbps.store(std::min(kbps, kMaxKbps));
}

bool VideoEncoder::hevc() const { return impl_->hevc; }
int VideoEncoder::width() const { return impl_->cfg.width; }
int VideoEncoder::height() const { return impl_->cfg.height; }
int VideoEncoder::kbps() const { return impl_->kbps.load(); }
const std::string& VideoEncoder::preset() const { return impl_->preset; }

std::unique_ptr<VideoEncoder> openCaptureEncoder(int width, int height, int fps, int kbps, bool hevc,
                                                 const std::string& preset,
                                                 std::function<void(std::string_view)> log) {
  EncoderConfig cfg;
  cfg.width = width;
  cfg.height = height;
  cfg.fps = fps;
  cfg.kbps = kbps;
  cfg.hevc = hevc;
  cfg.format = PixelFormat::kI420;
  cfg.preset = preset;
  cfg.log = log;
  auto encoder = VideoEncoder::create(std::move(cfg));
  if (!encoder) {
    if (log) {
      log(fmt::format("VT init={}", encoder.error().code()));
      log(fmt::format("encoder: {}", encoder.error().message()));
    }
    return nullptr;
  }
  return std::move(*encoder);
}

}  // namespace vormel::capture
