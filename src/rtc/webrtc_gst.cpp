// The WebRTC transport on GStreamer's webrtcbin (ICE through libnice, DTLS,
// SCTP data channels).
//
// One pipeline holding one webrtcbin per transport. webrtcbin emits its
// signals on its own threads; the handlers here only log, store the "video"
// channel under mu_, and hand everything else (closing a stray channel,
// reading the selected candidate pair) to the transport's own GLib main loop,
// so no handler calls back into webrtcbin while it emits.
//
// libnice binds one socket per local address for each transport and cannot
// share a port between two agents: a second transport asked for a port that
// a live one holds gathers nothing and never completes. So the shared port
// has one holder at a time (kept in portHolder). A new transport takes the
// port only when its holder has been released; while a live transport
// holds it, the new one gathers on ephemeral ports, and the working one
// stays in place until its owner replaces it with the finished answer (an
// offer that fails costs the viewer nothing).
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>


#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "rtc/webrtc.h"

namespace vormel::rtc {
namespace {

using namespace std::chrono_literals;

// Gathering is local and quick with host candidates; STUN and TURN servers
// that do not answer are given up by libnice within seconds. The limit only
// catches an agent that never completes (a port it could not bind).
constexpr auto kGatherLimit = 20s;

// How long a close waits for the viewer to see its channel close.
constexpr auto kChannelCloseWait = 2s;

void initGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// --- owning holders ---------------------------------------------------------
// Every GLib and GStreamer object this file takes a reference to is held by
// one of these, so each way out of a step gives back what the step took.

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Holder = std::unique_ptr<T, FreeWith<Free>>;

template <class T>
using GstRef = Holder<T, gst_object_unref>;  // elements, channels, transports
template <class T>
using GRef = Holder<T, g_object_unref>;
using GText = Holder<gchar, g_free>;
using GErrorPtr = Holder<GError, g_error_free>;
using GBytesPtr = Holder<GBytes, g_bytes_unref>;
using ContextPtr = Holder<GMainContext, g_main_context_unref>;
using PromisePtr = Holder<GstPromise, gst_promise_unref>;
using SDPMessagePtr = Holder<GstSDPMessage, gst_sdp_message_free>;
using DescriptionPtr = Holder<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;
using CandidateStatsPtr = Holder<GstWebRTCICECandidateStats, gst_webrtc_ice_candidate_stats_free>;

// A new reference to a GstObject.
template <class T>
GstRef<T> ref(T* object) {
  return GstRef<T>(static_cast<T*>(gst_object_ref(object)));
}

// An object-valued property, owned by the caller (what g_object_get hands
// out); empty when unset.
template <class H>
H property(gpointer object, const char* name) {
  typename H::pointer value = nullptr;
  g_object_get(object, name, &value, nullptr);
  return H(value);
}

std::string gerrorText(const GError* e) { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }

// Percent-encodes a TURN user name or credential for webrtcbin's URI form.
std::string uriEscape(const std::string& s) {
  return GText(g_uri_escape_string(s.c_str(), nullptr, FALSE)).get();
}

// "stun:host:port" -> "stun://host:port"; "turn:host:port?transport=udp" with
// credentials -> "turn://user:cred@host:port?transport=udp". Empty when the
// URL is of neither kind.
std::string gstIceURI(const std::string& url, const std::string& user, const std::string& cred) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest = rest.substr(2);
  if (rest.empty()) return {};
  if (scheme == "stun" || scheme == "stuns") return "stun://" + rest;
  if (scheme == "turn" || scheme == "turns") {
    return scheme + "://" + uriEscape(user) + ":" + uriEscape(cred) + "@" + rest;
  }
  return {};
}

const char* connectionStateName(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

// Waits for one GstPromise and hands back its reply (owned by the promise).
const GstStructure* waitPromise(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  return gst_promise_get_reply(p);
}

Status promiseStatus(GstPromise* p, std::string_view step) {
  const GstStructure* reply = waitPromise(p);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    GErrorPtr owned(e);
    return fail(fmt::format("{}: {}", step, gerrorText(e)));
  }
  return {};
}

class GstTransport;

// The holder of the shared UDP port, if any (weak: the session owns it).
std::mutex portMu;
std::weak_ptr<GstTransport> portHolder;
// Answers on the shared port are made one at a time, from taking the port
// over to the finished answer: two at once would close each other halfway
// or gather while the other still holds the port.
std::mutex portAnswerMu;

// What webrtcbin's signal handlers see. Shared with the transport and kept
// alive by the handlers' own references until they are disconnected.
struct Shared {
  std::shared_mutex mu;
  GstRef<GstWebRTCDataChannel> dc;  // the "video" channel, under mu
  GstRef<GstWebRTCDataChannel> adc;  // the "audio" channel, under mu
  bool closed = false;                 // under mu
  bool openLogged = false;             // under mu: "open" is logged once per channel

  std::mutex dcCloseMu;
  std::condition_variable dcCloseCv;
  GstWebRTCDataChannel* dcClosed = nullptr;  // the last channel whose close was seen (not a reference)

  std::mutex gatherMu;
  std::condition_variable gatherCv;
  bool gathered = false;   // under gatherMu
  std::chrono::steady_clock::time_point gatheredAt;  // under gatherMu
  bool cancelled = false;  // under gatherMu: close() was called; an answer in progress gives up

  ContextPtr ctx;  // the transport's loop context
  GstElement* webrtc = nullptr; // borrowed; valid while the pipeline lives

  // Set before any signal is connected, then only read. `self` is the
  // transport, valid while its loop runs (close joins the loop first).
  std::function<void(std::string_view, PeerTransport&)> onText;
  PeerTransport* self = nullptr;
};

using SharedRef = std::shared_ptr<Shared>;

using LoopTask = std::move_only_function<void()>;

// Runs fn on the transport's main loop; what fn holds goes with it, run or
// not.
void onLoop(const SharedRef& sh, LoopTask fn) {
  auto box = std::make_unique<LoopTask>(std::move(fn));
  g_main_context_invoke_full(
      sh->ctx.get(), G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<LoopTask*>(p))();
        return G_SOURCE_REMOVE;
      },
      box.release(), [](gpointer p) { delete static_cast<LoopTask*>(p); });
}

// Closes a channel from the transport's loop (never from a signal's thread).
void closeOnLoop(const SharedRef& sh, GstRef<GstWebRTCDataChannel> ch) {
  onLoop(sh, [ch = std::move(ch)] { gst_webrtc_data_channel_close(ch.get()); });
}

gpointer newRef(const SharedRef& sh) { return new SharedRef(sh); }
void dropRef(gpointer p, GClosure*) { delete static_cast<SharedRef*>(p); }
const SharedRef& refOf(gpointer p) { return *static_cast<SharedRef*>(p); }

// The selected pair's candidate types, read through the connection's SCTP,
// DTLS and ICE transports; false while any of them or the pair is missing.
bool readSelectedPair(GstElement* webrtc, std::string* local, std::string* remote) {
  auto sctp = property<GstRef<GstWebRTCSCTPTransport>>(webrtc, "sctp-transport");
  if (!sctp) return false;
  auto dtls = property<GstRef<GstWebRTCDTLSTransport>>(sctp.get(), "transport");
  if (!dtls) return false;
  auto iceTransport = property<GstRef<GstWebRTCICETransport>>(dtls.get(), "transport");
  if (!iceTransport) return false;
  auto ice = property<GstRef<GstWebRTCICE>>(webrtc, "ice-agent");
  // libnice's ICE transport names its stream.
  GstRef<GstWebRTCICEStream> stream;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceTransport.get()), "stream") != nullptr) {
    stream = property<GstRef<GstWebRTCICEStream>>(iceTransport.get(), "stream");
  }
  if (!ice || !stream) return false;
  GstWebRTCICECandidateStats* l = nullptr;
  GstWebRTCICECandidateStats* r = nullptr;
  const bool selected = gst_webrtc_ice_get_selected_pair(ice.get(), stream.get(), &l, &r);
  CandidateStatsPtr localStats(l), remoteStats(r);
  if (!selected || l == nullptr || r == nullptr || l->type == nullptr || r->type == nullptr) return false;
  *local = l->type;
  *remote = r->type;
  return true;
}

class GstTransport final : public PeerTransport, public std::enable_shared_from_this<GstTransport> {
 public:
  GstTransport() : sh_(std::make_shared<Shared>()) {}
  ~GstTransport() override { close(); }

  // Closed for good: its sockets are released. Waits for a close under way.
  bool released() {
    std::lock_guard once(closeMu_);
    return !pipeline_ && !loopThread_.joinable();
  }

  Status start(const std::string& offerSDP, const AnswerOptions& o);

  const std::string& answerSDP() const override { return answer_; }

  bool isOpen() override {
    std::shared_lock lock(sh_->mu);
    return openLocked();
  }

  uint64_t bufferedAmount() override {
    std::shared_lock lock(sh_->mu);
    if (!sh_->dc) return 0;
    guint64 n = 0;
    g_object_get(sh_->dc.get(), "buffered-amount", &n, nullptr);
    return n;
  }

  Status send(std::span<const uint8_t> data) override {
    std::shared_lock lock(sh_->mu);
    if (!openLocked()) return fail(Error("rtc video channel not open", &kChannelNotOpenError));
    GBytesPtr b(g_bytes_new(data.data(), data.size()));
    GError* e = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(sh_->dc.get(), b.get(), &e);
    GErrorPtr error(e);
    if (!ok) return fail("rtc send: " + gerrorText(e));
    return {};
  }

  bool audioOpen() override {
    std::shared_lock lock(sh_->mu);
    return audioOpenLocked();
  }

  Status sendAudio(std::span<const uint8_t> data) override {
    std::shared_lock lock(sh_->mu);
    if (!audioOpenLocked()) return fail(Error("rtc audio channel not open", &kChannelNotOpenError));
    GBytesPtr b(g_bytes_new(data.data(), data.size()));
    GError* e = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(sh_->adc.get(), b.get(), &e);
    GErrorPtr error(e);
    if (!ok) return fail("rtc send: " + gerrorText(e));
    return {};
  }

  void close() override {
    // Another session's transport may close this one (to take the shared
    // port) while start() is still answering on its own thread: start()
    // holds closeMu_ throughout, and is told first to stop waiting.
    {
      std::lock_guard lock(sh_->gatherMu);
      sh_->cancelled = true;
    }
    sh_->gatherCv.notify_all();
    std::lock_guard once(closeMu_);
    if (!pipeline_ && !loopThread_.joinable()) return;
    GstRef<GstWebRTCDataChannel> dc;  // released last, after the pipeline
    GstRef<GstWebRTCDataChannel> adc;
    {
      std::unique_lock lock(sh_->mu);
      sh_->closed = true;
      // The channel's handlers hold the shared record: dropping this
      // reference breaks the cycle.
      dc = std::move(sh_->dc);
      adc = std::move(sh_->adc);
    }
    if (adc) {
      GstWebRTCDataChannelState st;
      g_object_get(adc.get(), "ready-state", &st, nullptr);
      if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(adc.get());
    }
    // Closing the channel first resets its stream, so the viewer learns of
    // the close (stopping the pipeline alone just goes silent). Bounded:
    // a viewer that is gone does not hold the close up.
    if (dc) {
      GstWebRTCDataChannelState st;
      g_object_get(dc.get(), "ready-state", &st, nullptr);
      if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_close(dc.get());
        std::unique_lock lock(sh_->dcCloseMu);
        sh_->dcCloseCv.wait_for(lock, kChannelCloseWait, [&] { return sh_->dcClosed == dc.get(); });
      }
    }
    // The loop first: a statistics read in progress ends before the
    // connection goes.
    if (loopThread_.joinable()) {
      loopStop_.store(true);
      g_main_context_wakeup(sh_->ctx.get());
      loopThread_.join();
    }
    if (pipeline_) {
      settleGathering();
      // Stopping the pipeline closes the peer connection: the channels, the
      // DTLS and SCTP associations and libnice's sockets.
      if (gst_element_set_state(pipeline_.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        VLOG("RTC: PeerConnection close: state change failed");
      }
      {
        std::unique_lock lock(sh_->mu);
        sh_->webrtc = nullptr;
      }
      pipeline_.reset();
    }
  }

 private:
  bool openLocked() {
    if (sh_->closed || !sh_->dc) return false;
    GstWebRTCDataChannelState st;
    g_object_get(sh_->dc.get(), "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  bool audioOpenLocked() {
    if (sh_->closed || !sh_->adc) return false;
    GstWebRTCDataChannelState st;
    g_object_get(sh_->adc.get(), "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  // The steps of start(), in order.
  void startLoop();
  Status makeWebrtc(const AnswerOptions& o);
  void connectSignals();
  Status waitGathered();
  Status readAnswer();

  // libnice's thread finishes its gathering-done callback (walking the ICE
  // stream's transports) after webrtcbin has reported completion; stopping
  // the pipeline meanwhile frees that list under it (a crash seen with
  // GStreamer 1.22 when a viewer left right after connecting). So a close
  // lets a gathering in progress end and gives the callback a moment.
  void settleGathering() {
    constexpr auto kGatherEndWait = std::chrono::seconds(1);
    constexpr auto kCallbackMargin = std::chrono::milliseconds(250);
    std::unique_lock lock(sh_->gatherMu);
    sh_->gatherCv.wait_for(lock, kGatherEndWait, [&] { return sh_->gathered; });
    if (!sh_->gathered) return;
    const auto since = std::chrono::steady_clock::now() - sh_->gatheredAt;
    lock.unlock();
    if (since < kCallbackMargin) std::this_thread::sleep_for(kCallbackMargin - since);
  }

  SharedRef sh_;
  std::mutex closeMu_;
  GstRef<GstElement> pipeline_;
  std::atomic<bool> loopStop_{false};
  std::thread loopThread_;
  std::string answer_;
};

void logOpenOnce(const SharedRef& sh, GstWebRTCDataChannel* ch) {
  GstWebRTCDataChannelState st;
  g_object_get(ch, "ready-state", &st, nullptr);
  if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
  std::unique_lock lock(sh->mu);
  if (sh->dc.get() != ch || sh->openLogged) return;
  sh->openLogged = true;
  VLOG("RTC: video data channel open");
}

// The handlers of the "video" channel: "open" is logged, text goes to
// onText on the loop, a close is recorded for close() to see.
void connectChannelSignals(const SharedRef& sh, GstWebRTCDataChannel* ch) {
  g_signal_connect_data(ch, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel* c, gpointer data) {
                          logOpenOnce(refOf(data), c);
                        }),
                        newRef(sh), dropRef, GConnectFlags(0));
  if (sh->onText) {
    g_signal_connect_data(ch, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* str, gpointer data) {
                            const SharedRef& s = refOf(data);
                            if (str == nullptr) return;
                            std::string text(str, strnlen(str, kMaxChannelText + 1));
                            if (text.size() > kMaxChannelText) return;
                            // Answering may send on the channel: never from
                            // webrtcbin's own receiving thread.
                            onLoop(s, [s, text = std::move(text)] {
                              {
                                std::shared_lock lock(s->mu);
                                if (s->closed) return;
                              }
                              s->onText(text, *s->self);
                            });
                          }),
                          newRef(sh), dropRef, GConnectFlags(0));
  }
  g_signal_connect_data(ch, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel* c, gpointer data) {
                          VLOG("RTC: video data channel closed");
                          const SharedRef& s = refOf(data);
                          std::lock_guard lock(s->dcCloseMu);
                          s->dcClosed = c;
                          s->dcCloseCv.notify_all();
                        }),
                        newRef(sh), dropRef, GConnectFlags(0));
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  const SharedRef& sh = refOf(data);
  GText label = property<GText>(ch, "label");
  std::string name = label ? label.get() : "";
  if (name == kAudioLabel) {
    // The host only sends on it; a second one replaces the first.
    GstRef<GstWebRTCDataChannel> old;
    {
      std::unique_lock lock(sh->mu);
      if (sh->closed) return;
      old = std::exchange(sh->adc, ref(ch));
    }
    VLOG("RTC: audio data channel announced");
    if (old) closeOnLoop(sh, std::move(old));
    return;
  }
  if (name != kVideoLabel) {
    VLOG("RTC: ignoring unexpected data channel {}", quote(name));
    closeOnLoop(sh, ref(ch));
    return;
  }
  connectChannelSignals(sh, ch);
  GstRef<GstWebRTCDataChannel> old;
  {
    std::unique_lock lock(sh->mu);
    if (sh->closed) return;
    old = std::exchange(sh->dc, ref(ch));
    sh->openLogged = false;
  }
  // A channel may already be open when it is announced.
  logOpenOnce(sh, ch);
  // A second "video" channel replaces the first, which is closed.
  if (old) closeOnLoop(sh, std::move(old));
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  const SharedRef& sh = refOf(data);
  GstWebRTCICEGatheringState st;
  g_object_get(webrtc, "ice-gathering-state", &st, nullptr);
  if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::lock_guard lock(sh->gatherMu);
  if (!sh->gathered) sh->gatheredAt = std::chrono::steady_clock::now();
  sh->gathered = true;
  sh->gatherCv.notify_all();
}

void logSelectedPair(const SharedRef& sh) {
  // Reading statistics waits for webrtcbin's own thread, so it runs on the
  // transport's loop, never on the signal's thread. close() ends the loop
  // before the connection, so the element stays valid here.
  onLoop(sh, [sh] {
    for (int i = 0; i < 5; ++i) {
      if (i > 0) std::this_thread::sleep_for(200ms);
      GstRef<GstElement> w;
      {
        std::shared_lock lock(sh->mu);
        if (sh->closed || sh->webrtc == nullptr) return;
        w = ref(sh->webrtc);
      }
      std::string local, remote;
      if (readSelectedPair(w.get(), &local, &remote)) {
        VLOG("RTC: selected pair local={} remote={} relayed={}", local, remote,
             boolText(local == "relay" || remote == "relay"));
        return;
      }
    }
    VLOG("RTC: selected candidate pair unavailable");
  });
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  const SharedRef& sh = refOf(data);
  GstWebRTCPeerConnectionState st;
  g_object_get(webrtc, "connection-state", &st, nullptr);
  VLOG("RTC: connection state {}", connectionStateName(st));
  if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) logSelectedPair(sh);
}

void GstTransport::connectSignals() {
  g_signal_connect_data(sh_->webrtc, "on-data-channel", G_CALLBACK(onDataChannel), newRef(sh_), dropRef,
                        GConnectFlags(0));
  g_signal_connect_data(sh_->webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), newRef(sh_),
                        dropRef, GConnectFlags(0));
  g_signal_connect_data(sh_->webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), newRef(sh_),
                        dropRef, GConnectFlags(0));
}

// The offer as a session description; the description owns the message.
Result<DescriptionPtr> parseOffer(const std::string& offerSDP) {
  GstSDPMessage* raw = nullptr;
  const GstSDPResult parsed = gst_sdp_message_new_from_text(offerSDP.c_str(), &raw);
  SDPMessagePtr sdp(raw);
  if (parsed != GST_SDP_OK) return fail("offer: not SDP");
  return DescriptionPtr(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release()));
}

// webrtcbin keeps one STUN server (the first one listed) and any number of
// TURN servers.
void addIceServers(GstElement* webrtc, const std::vector<IceServer>& servers) {
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      std::string uri = gstIceURI(url, server.username, server.credential);
      if (uri.starts_with("stun://")) {
        if (!property<GText>(webrtc, "stun-server")) g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
      } else if (!uri.empty()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
        if (!added) VLOG("RTC: TURN server {} not accepted", quote(url));
      }
    }
  }
}

// Every host candidate on `port`.
Status pinUDPPort(GstElement* webrtc, uint16_t port) {
  auto ice = property<GRef<GObject>>(webrtc, "ice-agent");
  if (!ice) return fail("webrtcbin has no ICE agent");
  g_object_set(ice.get(), "min-rtp-port", guint(port), "max-rtp-port", guint(port), nullptr);
  return {};
}

// Hands a description to webrtcbin through `signal` and waits for the result.
Status applyDescription(GstElement* webrtc, const char* signal, DescriptionPtr description,
                        std::string_view step) {
  PromisePtr p(gst_promise_new());
  g_signal_emit_by_name(webrtc, signal, description.get(), p.get());
  return promiseStatus(p.get(), step);
}

Result<DescriptionPtr> createAnswer(GstElement* webrtc) {
  PromisePtr p(gst_promise_new());
  g_signal_emit_by_name(webrtc, "create-answer", nullptr, p.get());
  const GstStructure* reply = waitPromise(p.get());
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply != nullptr) {
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  if (answer == nullptr) {
    Status st = promiseStatus(p.get(), "create answer");
    return fail(st ? Error("create answer: no answer") : st.error());
  }
  return DescriptionPtr(answer);
}

// Applies the offer, then creates the answer and applies it.
Status negotiate(GstElement* webrtc, DescriptionPtr offer) {
  if (auto st = applyDescription(webrtc, "set-remote-description", std::move(offer), "apply offer"); !st) {
    return st;
  }
  auto answer = createAnswer(webrtc);
  if (!answer) return std::unexpected(answer.error());
  return applyDescription(webrtc, "set-local-description", std::move(*answer), "apply answer");
}

Status GstTransport::start(const std::string& offerSDP, const AnswerOptions& o) {
  // Excludes close() until the transport is whole or has failed.
  std::lock_guard once(closeMu_);
  {
    std::lock_guard lock(sh_->gatherMu);
    if (sh_->cancelled) return fail("closed before answering");
  }
  initGst();
  sh_->onText = o.onText;
  sh_->self = this;
  auto offer = parseOffer(offerSDP);
  if (!offer) return std::unexpected(offer.error());
  // The loop comes first: handlers may hand it work as soon as they are
  // connected.
  startLoop();
  if (auto st = makeWebrtc(o); !st) return st;
  if (auto st = negotiate(sh_->webrtc, std::move(*offer)); !st) return st;
  if (auto st = waitGathered(); !st) return st;
  return readAnswer();
}

void GstTransport::startLoop() {
  sh_->ctx.reset(g_main_context_new());
  loopThread_ = std::thread(guarded("rtc main loop", [ctx = sh_->ctx.get(), stop = &loopStop_] {
    g_main_context_push_thread_default(ctx);
    while (!stop->load()) g_main_context_iteration(ctx, TRUE);
    g_main_context_pop_thread_default(ctx);
  }));
}

// The pipeline with its webrtcbin, configured, connected and playing.
Status GstTransport::makeWebrtc(const AnswerOptions& o) {
  pipeline_.reset(gst_pipeline_new(nullptr));
  GstRef<GstElement> made(gst_element_factory_make("webrtcbin", nullptr));
  if (!pipeline_ || !made) {
    return fail("webrtcbin is not available (GStreamer's bad plugins and libnice are needed)");
  }
  GstElement* webrtc = made.release();  // the pipeline's from here
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc);
  sh_->webrtc = webrtc;
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  addIceServers(webrtc, o.iceServers);
  if (o.udpPort != 0) {
    if (auto st = pinUDPPort(webrtc, o.udpPort); !st) return st;
  }
  connectSignals();
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("webrtcbin did not start");
  }
  return {};
}

Status GstTransport::waitGathered() {
  std::unique_lock lock(sh_->gatherMu);
  if (!sh_->gatherCv.wait_for(lock, kGatherLimit, [&] { return sh_->gathered || sh_->cancelled; })) {
    return fail("ICE gathering did not complete");
  }
  if (!sh_->gathered) return fail("closed while gathering");
  return {};
}

Status GstTransport::readAnswer() {
  auto local = property<DescriptionPtr>(sh_->webrtc, "local-description");
  if (!local) return fail("no local description");
  answer_ = GText(gst_sdp_message_as_text(local->sdp)).get();
  return {};
}

}  // namespace

bool available() {
  initGst();
  return GstRef<GstElementFactory>(gst_element_factory_find("webrtcbin")) != nullptr;
}

Status checkOffer(std::string_view offerSDP) {
  if (offerSDP.empty()) return fail("offer: empty");
  initGst();
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new(&raw) != GST_SDP_OK) return fail("offer: out of memory");
  SDPMessagePtr sdp(raw);
  bool parsed = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offerSDP.data()),
                                             static_cast<guint>(offerSDP.size()), sdp.get()) == GST_SDP_OK;
  bool application = false;
  bool versioned = parsed && gst_sdp_message_get_version(sdp.get()) != nullptr;
  for (guint i = 0; parsed && i < gst_sdp_message_medias_len(sdp.get()); ++i) {
    const gchar* media = gst_sdp_media_get_media(gst_sdp_message_get_media(sdp.get(), i));
    if (media != nullptr && std::string_view(media) == "application") application = true;
  }
  if (!parsed || !versioned) return fail("offer: not SDP");
  if (!application) return fail("offer: no data channel section");
  return {};
}

Result<std::unique_ptr<PeerTransport>> answerOffer(const std::string& offerSDP, const AnswerOptions& options) {
  if (auto st = checkOffer(offerSDP); !st) return std::unexpected(st.error());
  AnswerOptions o = options;
  auto t = std::make_shared<GstTransport>();
  std::unique_lock<std::mutex> serial;
  if (o.udpPort != 0) {
    serial = std::unique_lock(portAnswerMu);
    std::shared_ptr<GstTransport> prev;
    {
      std::lock_guard lock(portMu);
      prev = portHolder.lock();
    }
    if (prev && !prev->released()) {
      VLOG("RTC: UDP :{} is held by a live transport; this one gathers on ephemeral ports", o.udpPort);
      o.udpPort = 0;
      serial.unlock();
    } else {
      {
        std::lock_guard lock(portMu);
        portHolder = t;
      }
      if (auto st = probeUDPPort(o.udpPort); !st) {
        return fail(Error(fmt::format("udp port {} busy: {}", o.udpPort, st.error().message()), &kUDPPortBusyError));
      }
    }
  }
  if (auto st = t->start(offerSDP, o); !st) {
    t->close();
    return std::unexpected(st.error());
  }
  // The caller gets sole ownership; the holder record keeps a weak view.
  struct Owner final : PeerTransport {
    std::shared_ptr<GstTransport> t;
    explicit Owner(std::shared_ptr<GstTransport> x) : t(std::move(x)) {}
    ~Owner() override { t->close(); }
    const std::string& answerSDP() const override { return t->answerSDP(); }
    bool isOpen() override { return t->isOpen(); }
    uint64_t bufferedAmount() override { return t->bufferedAmount(); }
    Status send(std::span<const uint8_t> d) override { return t->send(d); }
    void close() override { t->close(); }
    bool audioOpen() override { return t->audioOpen(); }
    Status sendAudio(std::span<const uint8_t> d) override { return t->sendAudio(d); }
  };
  return std::unique_ptr<PeerTransport>(new Owner(std::move(t)));
}

}  // namespace vormel::rtc
