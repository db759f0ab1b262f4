#include "platform/wayland/pipewire_stream.h"

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "capture/cursor.h"

namespace vormel::platform::wayland {
namespace {

constexpr int kMaxSide = 16384;
constexpr int kMaxCursorSide = 1024;

size_t cursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<size_t>(w) * h * 4;
}

uint64_t nowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

const char* formatName(uint32_t f) {
  switch (f) {
    case SPA_VIDEO_FORMAT_BGRx: return "BGRx";
    case SPA_VIDEO_FORMAT_BGRA: return "BGRA";
    case SPA_VIDEO_FORMAT_RGBx: return "RGBx";
    case SPA_VIDEO_FORMAT_RGBA: return "RGBA";
    default: return "other";
  }
}

const char* memoryName(uint32_t type) {
  switch (type) {
    case SPA_DATA_MemFd: return "memfd";
    case SPA_DATA_MemPtr: return "memptr";
    case SPA_DATA_DmaBuf: return "dmabuf";
    default: return "other";
  }
}

// Whether the picture's bytes are R, G, B in memory (swapped to B, G, R on copy).
bool redFirst(uint32_t f) { return f == SPA_VIDEO_FORMAT_RGBx || f == SPA_VIDEO_FORMAT_RGBA; }

// A cursor bitmap's pixel as premultiplied 0xAARRGGBB.
uint32_t cursorPixel(uint32_t format, const uint8_t* p) {
  uint32_t r, g, b, a;
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRA: b = p[0], g = p[1], r = p[2], a = p[3]; break;
    case SPA_VIDEO_FORMAT_ARGB: a = p[0], r = p[1], g = p[2], b = p[3]; break;
    case SPA_VIDEO_FORMAT_ABGR: a = p[0], b = p[1], g = p[2], r = p[3]; break;
    default: r = p[0], g = p[1], b = p[2], a = p[3]; break;  // RGBA, Mutter's
  }
  // Premultiplied already (Mutter and KWin send premultiplied pixels); clamp
  // so a straight-alpha sender cannot overflow the blend.
  r = std::min(r, a), g = std::min(g, a), b = std::min(b, a);
  return a << 24 | r << 16 | g << 8 | b;
}

struct InitOnce {
  InitOnce() { pw_init(nullptr, nullptr); }
};

}  // namespace

struct PipeWireStream::Impl {
  PipeWireStreamOptions options;
  uint32_t nodeId = 0;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  spa_hook coreListener{};

  // Loop thread only.
  uint32_t format = 0;
  int negotiatedW = 0, negotiatedH = 0;
  uint32_t memoryType = 0;
  bool endedOnce = false;

  mutable std::mutex mu;  // the fields below
  std::condition_variable cv;
  bool formatKnown = false;
  int width = 0, height = 0;
  std::string negotiatedText;
  std::vector<uint8_t> clean;  // the newest picture without the cursor, width*4 per row
  uint64_t seq = 0;
  uint64_t pts = 0;
  std::vector<uint32_t> cursor;  // premultiplied ARGB
  int cursorW = 0, cursorH = 0;
  int cursorX = 0, cursorY = 0;  // top-left of the image in stream pixels
  bool cursorShown = false;
  bool isEnded = false;
  std::string reason;
  uint64_t bufferCount = 0, cursorOnly = 0;

  void log(std::string_view line) const {
    if (options.onLog) {
      options.onLog(line);
    } else {
      VLOG("{}", line);
    }
  }

  void end(std::string why) {
    if (endedOnce) return;
    endedOnce = true;
    {
      std::lock_guard lk(mu);
      isEnded = true;
      reason = why;
    }
    cv.notify_all();
    log(fmt::format("pipewire node {}: {}", nodeId, why));
    if (options.onEnded) options.onEnded(why);
  }

  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      self->end(std::string("stream failed: ") + (error != nullptr ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
      self->end("the node went away");
    }
  }

  static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message) {
    (void)seq;
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->end("the PipeWire connection was lost");
    } else if (id == PW_ID_CORE || res == -ENOENT) {
      self->end(std::string("PipeWire error: ") + (message != nullptr ? message : spa_strerror(res)));
    }
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info info{};
    if (spa_format_parse(param, &info.media_type, &info.media_subtype) < 0) return;
    if (info.media_type != SPA_MEDIA_TYPE_video || info.media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    if (spa_format_video_raw_parse(param, &info.info.raw) < 0) return;
    self->format = info.info.raw.format;
    self->negotiatedW = static_cast<int>(info.info.raw.size.width);
    self->negotiatedH = static_cast<int>(info.info.raw.size.height);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    const int dataTypes = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf);
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(cursorMetaSize(64, 64)), static_cast<int>(cursorMetaSize(1, 1)),
                                 static_cast<int>(cursorMetaSize(kMaxCursorSide, kMaxCursorSide)))));
    pw_stream_update_params(self->stream, params, 3);
    {
      std::lock_guard lk(self->mu);
      self->width = self->negotiatedW;
      self->height = self->negotiatedH;
      self->formatKnown = true;
      self->negotiatedText = formatName(self->format);
    }
    self->cv.notify_all();
  }

  // The cursor metadata of a buffer, when it has any.
  void readCursor(spa_buffer* sb) {
    spa_meta* meta = spa_buffer_find_meta(sb, SPA_META_Cursor);
    if (meta == nullptr || meta->data == nullptr || meta->size < sizeof(spa_meta_cursor)) return;
    auto* mc = static_cast<spa_meta_cursor*>(meta->data);
    std::lock_guard lk(mu);
    if (!spa_meta_cursor_is_valid(mc)) {
      cursorShown = false;
      return;
    }
    // A new sprite, when the bitmap lies inside the metadata.
    if (mc->bitmap_offset >= sizeof(spa_meta_cursor) &&
        static_cast<size_t>(mc->bitmap_offset) + sizeof(spa_meta_bitmap) <= meta->size) {
      auto* bm = SPA_PTROFF(mc, mc->bitmap_offset, spa_meta_bitmap);
      const int w = static_cast<int>(bm->size.width), h = static_cast<int>(bm->size.height);
      const size_t stride0 = bm->stride != 0 ? static_cast<size_t>(bm->stride) : static_cast<size_t>(w) * 4;
      const bool fits = h > 0 && static_cast<size_t>(mc->bitmap_offset) + bm->offset +
                                         stride0 * static_cast<size_t>(h) <= meta->size;
      if (w <= 0 || h <= 0 || w > kMaxCursorSide || h > kMaxCursorSide || bm->offset < sizeof(spa_meta_bitmap) ||
          stride0 < static_cast<size_t>(w) * 4 || !fits) {
        cursorW = cursorH = 0;  // an empty sprite: the cursor is hidden
      } else {
        const int stride = bm->stride != 0 ? bm->stride : w * 4;
        const auto* px = SPA_PTROFF(bm, bm->offset, const uint8_t);
        cursor.resize(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            cursor[static_cast<size_t>(y) * w + x] = cursorPixel(bm->format, px + static_cast<ptrdiff_t>(y) * stride + x * 4);
          }
        }
        cursorW = w, cursorH = h;
      }
    }
    cursorX = mc->position.x - mc->hotspot.x;
    cursorY = mc->position.y - mc->hotspot.y;
    cursorShown = cursorW > 0 && cursorH > 0;
  }

  // One buffer's picture into `clean`; false when it carries none.
  bool readPicture(spa_buffer* sb) {
    if (sb->n_datas < 1) return false;
    spa_data& d = sb->datas[0];
    if (d.chunk == nullptr || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return false;
    const int w = negotiatedW, h = negotiatedH;
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return false;
    const int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
    const size_t need = static_cast<size_t>(d.chunk->offset) + static_cast<size_t>(stride) * (h - 1) + w * 4;
    if (stride < w * 4 || need > d.maxsize) return false;
    memoryType = d.type;
    const uint8_t* base = static_cast<const uint8_t*>(d.data);
    void* mapped = nullptr;
    size_t mappedSize = 0;
    if (base == nullptr && d.type == SPA_DATA_DmaBuf && d.fd >= 0) {
      // A linear DMA-BUF the stream did not map: mapped for this read.
      mappedSize = d.maxsize + d.mapoffset;
      mapped = ::mmap(nullptr, mappedSize, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
      if (mapped == MAP_FAILED) return false;
      base = static_cast<const uint8_t*>(mapped) + d.mapoffset;
    }
    if (base == nullptr) return false;
    if (d.type == SPA_DATA_DmaBuf) {
      dma_buf_sync sync{.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
      ::ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
    }
    const uint8_t* src = base + d.chunk->offset;
    {
      std::lock_guard lk(mu);
      clean.resize(static_cast<size_t>(w) * h * 4);
      const bool swap = redFirst(format);
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(y) * stride;
        uint8_t* dst = clean.data() + static_cast<size_t>(y) * w * 4;
        if (!swap) {
          std::memcpy(dst, row, static_cast<size_t>(w) * 4);
        } else {
          for (int x = 0; x < w; ++x) {
            dst[x * 4 + 0] = row[x * 4 + 2];
            dst[x * 4 + 1] = row[x * 4 + 1];
            dst[x * 4 + 2] = row[x * 4 + 0];
            dst[x * 4 + 3] = row[x * 4 + 3];
          }
        }
      }
      width = w;
      height = h;
      negotiatedText = std::string(memoryName(memoryType)) + " " + formatName(format);
    }
    if (d.type == SPA_DATA_DmaBuf) {
      dma_buf_sync sync{.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
      ::ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
    }
    if (mapped != nullptr) ::munmap(mapped, mappedSize);
    return true;
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    bool any = false;
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      spa_buffer* sb = b->buffer;
      self->readCursor(sb);
      const bool picture = self->readPicture(sb);
      pw_stream_queue_buffer(self->stream, b);
      std::lock_guard lk(self->mu);
      ++self->bufferCount;
      if (!picture) ++self->cursorOnly;
      if (!picture && self->clean.empty()) continue;  // nothing to show yet
      ++self->seq;
      self->pts = nowUs();
      any = true;
    }
    if (any) {
      self->cv.notify_all();
      if (self->options.onPicture) self->options.onPicture();
    }
  }

  Status connect(int fd) {
    static InitOnce init;
    loop = pw_thread_loop_new("vormel-pipewire", nullptr);
    if (loop == nullptr) return fail(Error("pw_thread_loop_new failed", &kPipeWireError));
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (context == nullptr) return fail(Error("pw_context_new failed", &kPipeWireError));
    if (pw_thread_loop_start(loop) < 0) return fail(Error("the PipeWire loop did not start", &kPipeWireError));
    pw_thread_loop_lock(loop);
    Status result = connectLocked(fd);
    pw_thread_loop_unlock(loop);
    return result;
  }

  Status connectLocked(int fd) {
    if (fd >= 0) {
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (own < 0) return fail(posixError("dup the PipeWire remote", errno));
      core = pw_context_connect_fd(context, own, nullptr, 0);
    } else {
      core = pw_context_connect(context, nullptr, 0);
    }
    if (core == nullptr) {
      return fail(Error(std::string("cannot connect to PipeWire: ") + std::strerror(errno), &kPipeWireError, errno));
    }
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &Impl::onCoreError;
      return e;
    }();
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    stream = pw_stream_new(core, options.name.c_str(),
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream == nullptr) return fail(Error("pw_stream_new failed", &kPipeWireError));
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &Impl::onStateChanged;
      e.param_changed = &Impl::onParamChanged;
      e.process = &Impl::onProcess;
      return e;
    }();
    pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle defSize{1280, 720}, minSize{1, 1}, maxSize{kMaxSide, kMaxSide};
    spa_fraction defRate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    int r = pw_stream_connect(stream, PW_DIRECTION_INPUT, nodeId, flags, params, 1);
    if (r < 0) return fail(Error(std::string("pw_stream_connect: ") + spa_strerror(r), &kPipeWireError, r));
    return {};
  }

  void teardown() {
    if (loop != nullptr) {
      pw_thread_loop_lock(loop);
      if (stream != nullptr) {
        spa_hook_remove(&streamListener);
        pw_stream_disconnect(stream);
        pw_stream_destroy(stream);
        stream = nullptr;
      }
      if (core != nullptr) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
      }
      pw_thread_loop_unlock(loop);
      pw_thread_loop_stop(loop);
    }
    if (context != nullptr) pw_context_destroy(context);
    context = nullptr;
    if (loop != nullptr) pw_thread_loop_destroy(loop);
    loop = nullptr;
  }
};

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::open(int fd, uint32_t nodeId, PipeWireStreamOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->nodeId = nodeId;
  if (auto ok = impl->connect(fd); !ok) {
    impl->teardown();
    return fail(Error::wrap(fmt::format("pipewire node {}", nodeId), ok.error()));
  }
  {
    std::unique_lock lk(impl->mu);
    if (!impl->cv.wait_for(lk, impl->options.timeout, [&] { return impl->formatKnown || impl->isEnded; })) {
      lk.unlock();
      impl->teardown();
      return fail(Error(fmt::format("pipewire node {}: no format was agreed in time", nodeId), &kPipeWireError));
    }
    if (impl->isEnded) {
      const std::string why = impl->reason;
      lk.unlock();
      impl->teardown();
      return fail(Error(fmt::format("pipewire node {}: {}", nodeId, why), &kPipeWireError));
    }
  }
  return std::unique_ptr<PipeWireStream>(new PipeWireStream(std::move(impl)));
}

PipeWireStream::PipeWireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireStream::~PipeWireStream() { impl_->teardown(); }

void PipeWireStream::size(int* width, int* height) const {
  std::lock_guard lk(impl_->mu);
  *width = impl_->width;
  *height = impl_->height;
}

bool PipeWireStream::copyPicture(StreamPicture* out) const {
  std::lock_guard lk(impl_->mu);
  if (impl_->seq == 0 || impl_->seq == out->sequence || impl_->clean.empty()) return false;
  const int w = impl_->width, h = impl_->height;
  out->bgra.assign(impl_->clean.begin(), impl_->clean.end());
  out->width = w;
  out->height = h;
  out->stride = w * 4;
  out->sequence = impl_->seq;
  out->ptsUs = impl_->pts;
  if (impl_->cursorShown) {
    capture::blendCursor(out->bgra.data(), out->stride, w, h, impl_->cursor.data(), impl_->cursorW, impl_->cursorH,
                         impl_->cursorX, impl_->cursorY);
  }
  return true;
}

uint64_t PipeWireStream::sequence() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seq;
}

bool PipeWireStream::ended() const {
  std::lock_guard lk(impl_->mu);
  return impl_->isEnded;
}

std::string PipeWireStream::endReason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reason;
}

uint64_t PipeWireStream::buffers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bufferCount;
}

uint64_t PipeWireStream::cursorOnlyBuffers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->cursorOnly;
}

std::string PipeWireStream::negotiated() const {
  std::lock_guard lk(impl_->mu);
  return impl_->negotiatedText;
}

}  // namespace vormel::platform::wayland
