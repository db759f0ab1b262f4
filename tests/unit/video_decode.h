// A real libavcodec decoder for tests that check encoded video, plus small
// helpers to look into Annex B access units.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace vormel::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> luma;  // tightly packed Y plane
};

class TestDecoder {
 public:
  explicit TestDecoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) throw std::runtime_error("no decoder");
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;  // frame threads would hold pictures back
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) throw std::runtime_error("open decoder");
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~TestDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  TestDecoder(const TestDecoder&) = delete;
  TestDecoder& operator=(const TestDecoder&) = delete;

  // Decodes one access unit; returns the pictures it released (a negative
  // decode result is returned as an empty list and counted in errors()).
  std::vector<DecodedPicture> decode(std::span<const uint8_t> au) {
    std::vector<uint8_t> padded(au.begin(), au.end());
    padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = padded.data();
    pkt_->size = static_cast<int>(au.size());
    std::vector<DecodedPicture> out;
    if (avcodec_send_packet(ctx_, pkt_) < 0) {
      ++errors_;
      return out;
    }
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      DecodedPicture p;
      p.width = frame_->width;
      p.height = frame_->height;
      p.luma.resize(static_cast<size_t>(p.width) * p.height);
      for (int y = 0; y < p.height; ++y) {
        const uint8_t* row = frame_->data[0] + static_cast<ptrdiff_t>(y) * frame_->linesize[0];
        std::copy(row, row + p.width, p.luma.begin() + static_cast<ptrdiff_t>(y) * p.width);
      }
      out.push_back(std::move(p));
      av_frame_unref(frame_);
    }
    return out;
  }

  int errors() const { return errors_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  int errors_ = 0;
};

// NAL unit types of an access unit in order, read at every start code.
inline std::vector<int> nalTypes(std::span<const uint8_t> au, bool hevc) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      uint8_t h = au[i + 3];
      types.push_back(hevc ? (h >> 1) & 0x3f : h & 0x1f);
      i += 2;
    }
  }
  return types;
}

// True when the unit starts with a start code and every start code in it has
// the 4-byte form.
inline bool onlyFourByteStartCodes(std::span<const uint8_t> au) {
  if (au.size() < 5 || au[0] != 0 || au[1] != 0 || au[2] != 0 || au[3] != 1) return false;
  for (size_t i = 1; i + 2 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && au[i - 1] != 0) return false;
  }
  return true;
}

}  // namespace vormel::testing
