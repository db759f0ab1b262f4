#include "platform/pipewire/pipewire_audio.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/log.h"

namespace vormel::platform {
namespace {

constexpr int kRate = 48000;
constexpr size_t kMicBufferFrames = kRate / 5;  // 200 ms held for a program that reads late

std::string socketPath() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (dir == nullptr || *dir == 0) dir = std::getenv("XDG_RUNTIME_DIR");
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote != nullptr && *remote != 0 ? remote : "pipewire-0";
  if (!name.empty() && name[0] == '/') return name;
  if (dir == nullptr || *dir == 0) return {};
  return std::string(dir) + "/" + name;
}

const spa_pod* formatParam(spa_pod_builder* b, int channels) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16;
  info.rate = kRate;
  info.channels = static_cast<uint32_t>(channels);
  if (channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  }
  return spa_format_audio_raw_build(b, SPA_PARAM_EnumFormat, &info);
}

// One PipeWire connection with one stream, on a thread loop of its own.
// Made whole or not at all; the destructor stops the loop (no callback runs
// after it) and frees everything in order.
class StreamLoop {
 public:
  virtual ~StreamLoop() { shutdown(); }

 protected:
  // Builds the loop, context and core and starts the loop; the stream is
  // made by the subclass with the loop locked.
  Status open(const char* name) {
    loop_ = pw_thread_loop_new(name, nullptr);
    if (loop_ == nullptr) return fail("pipewire: no thread loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr) return fail("pipewire: no context");
    if (pw_thread_loop_start(loop_) != 0) return fail("pipewire: the thread loop does not start");
    started_ = true;
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    pw_thread_loop_unlock(loop_);
    if (core_ == nullptr) {
      return fail(Error(fmt::format("no PipeWire server answers at {} ({})", socketPath(), std::strerror(errno)),
                        &host::kNoAudioError));
    }
    return {};
  }

  // Connects `stream` with one format: S16 at 48 kHz.
  // `self` is what the events get: the derived object.
  Status connect(pw_stream* stream, const pw_stream_events* events, void* self, pw_direction dir, int channels,
                 uint32_t flags) {
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const spa_pod* params[1] = {formatParam(&b, channels)};
    pw_thread_loop_lock(loop_);
    stream_ = stream;
    pw_stream_add_listener(stream_, &listener_, events, self);
    int rc = pw_stream_connect(stream_, dir, PW_ID_ANY, static_cast<pw_stream_flags>(flags), params, 1);
    pw_thread_loop_unlock(loop_);
    if (rc < 0) return fail(fmt::format("pipewire: stream connect: {}", std::strerror(-rc)));
    return {};
  }

  pw_core* core() const { return core_; }

  void shutdown() {
    if (loop_ == nullptr) return;
    if (started_) pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) {
      spa_hook_remove(&listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_ != nullptr) {
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    if (started_) {
      pw_thread_loop_unlock(loop_);
      pw_thread_loop_stop(loop_);
    }
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  bool started_ = false;
};

class PwCapture final : public host::SoundCapture, StreamLoop {
 public:
  explicit PwCapture(host::AudioDevice::PcmSink sink) : sink_(std::move(sink)) {}
  ~PwCapture() override { shutdown(); }

  Status start() {
    if (auto st = open("vormel-audio"); !st) return st;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                             PW_KEY_NODE_NAME, "vormel-output-capture", PW_KEY_APP_NAME, "Vormel",
                                             PW_KEY_NODE_LATENCY, "480/48000", nullptr);
    pw_thread_loop_lock(loop_);
    pw_stream* s = pw_stream_new(core(), "Vormel output capture", props);
    pw_thread_loop_unlock(loop_);
    if (s == nullptr) return fail("pipewire: no capture stream");
    return connect(s, &kEvents, this, PW_DIRECTION_INPUT, 2,
                   PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  }

 private:
  static void onProcess(void* data) {
    auto* self = static_cast<PwCapture*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (b == nullptr) return;
    spa_buffer* buf = b->buffer;
    if (buf->n_datas > 0 && buf->datas[0].data != nullptr && buf->datas[0].chunk != nullptr) {
      const spa_data& d = buf->datas[0];
      uint32_t off = std::min(d.chunk->offset, d.maxsize);
      uint32_t size = std::min(d.chunk->size, d.maxsize - off);
      const auto* samples = reinterpret_cast<const int16_t*>(static_cast<const uint8_t*>(d.data) + off);
      size_t n = size / sizeof(int16_t);
      const auto frames = static_cast<int64_t>(n / 2);
      auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      host::AudioTime first = now - std::chrono::microseconds(frames * 1'000'000 / kRate);
      if (n > 0) self->sink_(std::span<const int16_t>(samples, n & ~size_t{1}), first);
    }
    pw_stream_queue_buffer(self->stream_, b);
  }

  static void onStateChanged(void*, pw_stream_state, pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) VLOG("audio: the capture stream failed: {}", error ? error : "");
  }

  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.process = onProcess;
    return e;
  }();

  host::AudioDevice::PcmSink sink_;
};

class PwMicrophone final : public host::MicrophoneSource, StreamLoop {
 public:
  explicit PwMicrophone(int channels) : channels_(channels) {}
  ~PwMicrophone() override { shutdown(); }

  Status start() {
    if (auto st = open("vormel-mic"); !st) return st;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source",
                                             PW_KEY_NODE_NAME, "vormel-microphone", PW_KEY_NODE_DESCRIPTION,
                                             "Vormel microphone", PW_KEY_NODE_NICK, "Vormel microphone",
                                             PW_KEY_APP_NAME, "Vormel", PW_KEY_NODE_LATENCY, "480/48000", nullptr);
    pw_thread_loop_lock(loop_);
    pw_stream* s = pw_stream_new(core(), "Vormel microphone", props);
    pw_thread_loop_unlock(loop_);
    if (s == nullptr) return fail("pipewire: no microphone stream");
    return connect(s, &kEvents, this, PW_DIRECTION_OUTPUT, channels_, PW_STREAM_FLAG_MAP_BUFFERS);
  }

  void write(std::span<const int16_t> samples) override {
    std::lock_guard lock(mu_);
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const size_t cap = kMicBufferFrames * static_cast<size_t>(channels_);
    if (pending_.size() > cap) pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pending_.size() - cap));
  }

 private:
  static void onProcess(void* data) {
    auto* self = static_cast<PwMicrophone*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (b == nullptr) return;
    spa_buffer* buf = b->buffer;
    if (buf->n_datas > 0 && buf->datas[0].data != nullptr) {
      spa_data& d = buf->datas[0];
      const size_t stride = sizeof(int16_t) * static_cast<size_t>(self->channels_);
      size_t frames = d.maxsize / stride;
      if (b->requested > 0) frames = std::min<size_t>(frames, b->requested);
      auto* out = static_cast<int16_t*>(d.data);
      const size_t n = frames * static_cast<size_t>(self->channels_);
      {
        std::lock_guard lock(self->mu_);
        const size_t have = std::min(n, self->pending_.size());
        std::copy_n(self->pending_.begin(), have, out);
        self->pending_.erase(self->pending_.begin(), self->pending_.begin() + static_cast<ptrdiff_t>(have));
        std::fill(out + have, out + n, int16_t{0});
      }
      d.chunk->offset = 0;
      d.chunk->stride = static_cast<int32_t>(stride);
      d.chunk->size = static_cast<uint32_t>(n * sizeof(int16_t));
    }
    pw_stream_queue_buffer(self->stream_, b);
  }

  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = onProcess;
    return e;
  }();

  const int channels_;
  std::mutex mu_;
  std::deque<int16_t> pending_;  // under mu_
};

class PipeWireAudio final : public host::AudioDevice {
 public:
  PipeWireAudio() { pw_init(nullptr, nullptr); }

  Status available() override {
    std::string path = socketPath();
    struct stat st {};
    if (path.empty()) return fail(Error("no PipeWire server: XDG_RUNTIME_DIR is not set", &host::kNoAudioError));
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return fail(Error(fmt::format("no PipeWire server: no socket at {}", path), &host::kNoAudioError));
    }
    return {};
  }

  Result<std::unique_ptr<host::SoundCapture>> startCapture(PcmSink sink) override {
    if (auto st = available(); !st) return fail(st.error());
    auto c = std::make_unique<PwCapture>(std::move(sink));
    if (auto st = c->start(); !st) return fail(st.error());
    return std::unique_ptr<host::SoundCapture>(std::move(c));
  }

  Result<std::unique_ptr<host::MicrophoneSource>> openMicrophone(int channels) override {
    if (auto st = available(); !st) return fail(st.error());
    auto m = std::make_unique<PwMicrophone>(channels);
    if (auto st = m->start(); !st) return fail(st.error());
    return std::unique_ptr<host::MicrophoneSource>(std::move(m));
  }
};

}  // namespace

std::shared_ptr<host::AudioDevice> pipewireAudio() { return std::make_shared<PipeWireAudio>(); }

}  // namespace vormel::platform
