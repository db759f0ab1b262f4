// The WebRTC video transport of a session: offers, answers, replacement and
// closing, the shared UDP port and the ICE servers.
#include "host/video/rtc_video.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/log.h"
#include "host/config.h"
#include "host/context.h"

namespace vormel::host {
namespace {

// The public STUN server of the default configuration (its port is 19302).
constexpr std::string_view kPublicStunHost = "stun.l.google.com";

}  // namespace

uint16_t rtcPortSetting(const Settings& settings) {
  int p = settings.port("rtc_port");
  return p == 0 ? kDefaultRTCPort : static_cast<uint16_t>(p);
}

std::vector<rtc::IceServer> rtcIceServers(const Settings& settings, const ICEConfig* relayICE) {
  if (relayICE != nullptr && !relayICE->urls.empty()) {
    return {rtc::IceServer{relayICE->urls, relayICE->username, relayICE->credential}};
  }
  return {rtc::IceServer{{"stun:" + settings.relayHost() + ":3478", fmt::format("stun:{}:19302", kPublicStunHost)}, {}, {}}};
}

std::optional<uint16_t> rtcSharedPort(const Settings& settings) {
  static std::once_flag once;
  static std::optional<uint16_t> port;
  std::call_once(once, [&settings] {
    uint16_t p = rtcPortSetting(settings);
    if (auto st = rtc::probeUDPPort(p); !st) {
      VLOG("RTC: UDP mux bind :{} failed ({}); falling back to ephemeral ports", p, st.error().message());
      return;
    }
    VLOG("RTC: ICE muxed on UDP :{}", p);
    port = p;
  });
  return port;
}

void answerChannelText(FrameHistory& history, std::string_view text,
                       const std::function<Status(std::span<const uint8_t>)>& send) {
  auto seqs = parseFrameNack(text);
  if (!seqs) {
    VLOG("RTC: channel message dropped: {}", seqs.error().message());
    return;
  }
  auto a = history.answerNack(*seqs);
  for (const auto& f : a.resend) {
    // A resend that fails leaves the gap; the viewer asks again or falls
    // back to a keyframe.
    if (!send(*f)) break;
  }
  if (a.keyframe) VLOG("RTC: a picture the viewer misses was not sent; keyframe requested");
}

Result<std::shared_ptr<RTCVideoTransport>> newRTCVideo(const Settings& settings, const std::string& offerSDP, bool cloud,
                                                       const ICEConfig* relayICE,
                                                       std::shared_ptr<FrameHistory> history) {
  rtc::AnswerOptions o;
  o.iceServers = rtcIceServers(settings, relayICE);
  if (history) {
    o.onText = [history](std::string_view text, rtc::PeerTransport& from) {
      answerChannelText(*history, text, [&](std::span<const uint8_t> d) { return from.send(d); });
    };
  }
  std::optional<uint16_t> shared;
  // Relay sessions gather on ephemeral ports: their path runs through the
  // relay's TURN service, not the host's firewall opening.
  if (!cloud) shared = rtcSharedPort(settings);
  if (shared) o.udpPort = *shared;
  auto pc = rtc::answerOffer(offerSDP, o);
  if (!pc && shared && pc.error().is(rtc::kUDPPortBusyError)) {
    VLOG("RTC: {}; this transport gathers on ephemeral ports", pc.error().message());
    o.udpPort = 0;
    pc = rtc::answerOffer(offerSDP, o);
  }
  if (!pc) return std::unexpected(pc.error());
  return std::make_shared<RTCVideoTransport>(std::move(*pc));
}

void handleRTCOffer(VideoStream& v, const nlohmann::json& msg) {
  std::string sdp;
  FieldReader(msg).get("sdp", sdp);
  answerRTCOffer(v, sdp);
}

void answerRTCOffer(VideoStream& v, const std::string& sdp) {
  const HostContext& host = v.port().host();
  auto ice = host.relayICE ? host.relayICE() : nullptr;
  auto t = newRTCVideo(host.settings, sdp, v.port().cloud(), ice.get(), v.history());
  if (!t) {
    VLOG("rtc offer failed: {}", t.error().message());
    return;
  }
  if (v.offerWaiting()) {
    VLOG("rtc answer dropped: a newer offer supersedes it");
    (*t)->close();
    return;
  }
  if (auto old = v.exchangeRTC(*t)) old->close();
  v.port().writeJSON({{"type", "rtc-answer"}, {"sdp", (*t)->answerSDP()}});
}

void handleRTCClose(VideoStream& v) {
  auto old = v.exchangeRTC(nullptr);
  if (!old) return;
  // Closing waits for the stack; the reader goes on at once.
  v.port().tasks().start([old](std::stop_token) { old->close(); });
}

}  // namespace vormel::host
