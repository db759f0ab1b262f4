// Colours as a viewer sees them: decodes an encoded stream with libavcodec
// and turns its YUV back into RGB with the matrix and range the stream
// itself signals (what a browser's decoder does), not with what the encoder
// meant to use.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace vormel::testing {

struct ColourPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;  // 4:2:0, tightly packed
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;

  // The mean RGB of a rectangle, through the signalled matrix and range;
  // nullopt when the stream names no matrix the test knows.
  std::optional<std::array<double, 3>> meanRGB(int x0, int y0, int w, int h) const {
    double kr, kb;
    switch (matrix) {
      case AVCOL_SPC_BT709:
        kr = 0.2126;
        kb = 0.0722;
        break;
      case AVCOL_SPC_BT470BG:
      case AVCOL_SPC_SMPTE170M:
        kr = 0.299;
        kb = 0.114;
        break;
      default:
        return std::nullopt;
    }
    const double kg = 1 - kr - kb;
    const bool full = range == AVCOL_RANGE_JPEG;
    std::array<double, 3> sum{0, 0, 0};
    for (int j = y0; j < y0 + h; ++j) {
      for (int i = x0; i < x0 + w; ++i) {
        const size_t c = static_cast<size_t>(j / 2) * (width / 2) + i / 2;
        const double luma = full ? y[static_cast<size_t>(j) * width + i] / 255.0
                                 : (y[static_cast<size_t>(j) * width + i] - 16) / 219.0;
        const double pb = (u[c] - 128) / (full ? 255.0 : 224.0);
        const double pr = (v[c] - 128) / (full ? 255.0 : 224.0);
        const double r = luma + 2 * (1 - kr) * pr;
        const double b = luma + 2 * (1 - kb) * pb;
        const double g = (luma - kr * r - kb * b) / kg;
        sum[0] += std::clamp(r, 0.0, 1.0) * 255;
        sum[1] += std::clamp(g, 0.0, 1.0) * 255;
        sum[2] += std::clamp(b, 0.0, 1.0) * 255;
      }
    }
    for (double& s : sum) s /= static_cast<double>(w) * h;
    return sum;
  }
};

// Decodes access units one after the other; keeps the latest picture.
class ColourDecoder {
 public:
  explicit ColourDecoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) throw std::runtime_error("no decoder");
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) throw std::runtime_error("open decoder");
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~ColourDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  ColourDecoder(const ColourDecoder&) = delete;
  ColourDecoder& operator=(const ColourDecoder&) = delete;

  // False when the decoder rejects the unit.
  bool decode(std::span<const uint8_t> au) {
    std::vector<uint8_t> padded(au.begin(), au.end());
    padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = padded.data();
    pkt_->size = static_cast<int>(au.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
        ColourPicture p;
        p.width = frame_->width;
        p.height = frame_->height;
        p.matrix = frame_->colorspace;
        p.range = frame_->format == AV_PIX_FMT_YUVJ420P ? AVCOL_RANGE_JPEG : frame_->color_range;
        copyPlane(p.y, 0, p.width, p.height);
        copyPlane(p.u, 1, p.width / 2, p.height / 2);
        copyPlane(p.v, 2, p.width / 2, p.height / 2);
        last = std::move(p);
      }
      av_frame_unref(frame_);
    }
    return true;
  }

  ColourPicture last;

 private:
  void copyPlane(std::vector<uint8_t>& out, int plane, int w, int h) {
    out.resize(static_cast<size_t>(w) * h);
    for (int r = 0; r < h; ++r) {
      const uint8_t* row = frame_->data[plane] + static_cast<ptrdiff_t>(r) * frame_->linesize[plane];
      std::copy(row, row + w, out.begin() + static_cast<ptrdiff_t>(r) * w);
    }
  }

  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace vormel::testing
