// A native WebRTC viewer for tests and benchmarks, on the same stack as the
// host (GStreamer's webrtcbin): it makes data channels, offers with every
// candidate (no trickle), applies the host's answer and collects what
// arrives on each channel. Every wait has a deadline.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vormel::testing {

class RtcPeer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Message {
    std::vector<uint8_t> data;
    Clock::time_point at;
    std::string label;  // the channel it came on
  };

  RtcPeer() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (webrtc_ == nullptr) return;
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&RtcPeer::onGathering), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~RtcPeer() {
    if (webrtc_ != nullptr) g_signal_handlers_disconnect_by_data(webrtc_, this);
    {
      std::lock_guard lock(mu_);
      for (auto& [label, ch] : channels_) g_signal_handlers_disconnect_by_data(ch, this);
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto& [label, ch] : channels_) gst_object_unref(ch);
    gst_object_unref(pipeline_);
  }
  RtcPeer(const RtcPeer&) = delete;
  RtcPeer& operator=(const RtcPeer&) = delete;

  bool ok() const { return webrtc_ != nullptr; }

  // A TURN server, "turn://user:credential@host:port?transport=udp" (user
  // and credential percent-encoded), before the offer.
  bool addTurnServer(const std::string& uri) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
    return added;
  }
  // Offers relay candidates only: every packet goes through the TURN server.
  void relayOnly() { g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr); }

  // Makes a channel before the offer: unordered and without retransmits, as
  // the browser client asks, unless reliable.
  void createChannel(const std::string& label, bool reliable = false) {
    GstStructure* opts = reliable ? nullptr : gst_structure_new("opts", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                                "max-retransmits", G_TYPE_INT, 0, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), opts, &ch);
    if (opts != nullptr) gst_structure_free(opts);
    if (ch == nullptr) return;
    g_signal_connect(ch, "on-message-data", G_CALLBACK(&RtcPeer::onData), this);
    g_signal_connect(ch, "notify::ready-state", G_CALLBACK(&RtcPeer::onState), this);
    std::lock_guard lock(mu_);
    channels_[label] = ch;
  }

  // The complete offer, after gathering.
  std::string offer(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* desc = nullptr;
    if (const GstStructure* r = gst_promise_get_reply(p)) {
      gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    }
    gst_promise_unref(p);
    if (desc == nullptr) return {};
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [&] { return gathered_; })) return {};
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (local == nullptr) return {};
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }

  bool applyAnswer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return false;
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    gst_promise_wait(p);
    const GstStructure* r = gst_promise_get_reply(p);
    bool ok = r == nullptr || !gst_structure_has_field(r, "error");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    return ok;
  }

  GstWebRTCDataChannelState state(const std::string& label) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(label);
    if (it == channels_.end()) return GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    GstWebRTCDataChannelState st;
    g_object_get(it->second, "ready-state", &st, nullptr);
    return st;
  }

  // Waits until the channel reaches `want` (or a later state).
  bool waitState(const std::string& label, GstWebRTCDataChannelState want,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      auto it = channels_.find(label);
      if (it == channels_.end()) return false;
      GstWebRTCDataChannelState st;
      g_object_get(it->second, "ready-state", &st, nullptr);
      return st >= want;
    });
  }

  void closeChannel(const std::string& label) {
    GstWebRTCDataChannel* ch = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = channels_.find(label);
      if (it == channels_.end()) return;
      ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(it->second));
    }
    gst_webrtc_data_channel_close(ch);
    gst_object_unref(ch);
  }

  // One text message on a channel; false when it is not open.
  bool sendText(const std::string& label, const std::string& text) {
    GstWebRTCDataChannel* ch = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = channels_.find(label);
      if (it == channels_.end()) return false;
      ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(it->second));
    }
    GError* e = nullptr;
    bool ok = gst_webrtc_data_channel_send_string_full(ch, text.c_str(), &e);
    if (e != nullptr) g_error_free(e);
    gst_object_unref(ch);
    return ok;
  }

  // The next message of any channel.
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  uint64_t received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  static void onGathering(GstElement* w, GParamSpec*, gpointer self) {
    auto* me = static_cast<RtcPeer*>(self);
    GstWebRTCICEGatheringState st;
    g_object_get(w, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    std::lock_guard lock(me->mu_);
    me->gathered_ = true;
    me->cv_.notify_all();
  }
  static void onState(GstWebRTCDataChannel*, GParamSpec*, gpointer self) {
    auto* me = static_cast<RtcPeer*>(self);
    std::lock_guard lock(me->mu_);
    me->cv_.notify_all();
  }
  static void onData(GstWebRTCDataChannel* ch, GBytes* data, gpointer self) {
    auto* me = static_cast<RtcPeer*>(self);
    gsize n = 0;
    auto* p = static_cast<const uint8_t*>(g_bytes_get_data(data, &n));
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    std::string name = label != nullptr ? label : "";
    g_free(label);
    std::lock_guard lock(me->mu_);
    me->inbox_.push_back({std::vector<uint8_t>(p, p + n), Clock::now(), std::move(name)});
    ++me->received_;
    me->cv_.notify_all();
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gathered_ = false;                                   // under mu_
  std::map<std::string, GstWebRTCDataChannel*> channels_;  // under mu_ (own references)
  std::deque<Message> inbox_;                               // under mu_
  uint64_t received_ = 0;                                   // under mu_
};

}  // namespace vormel::testing
