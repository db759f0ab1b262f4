// The WebRTC video transport of a session: a viewer's "rtc-offer" is answered
// with a complete SDP answer, and P-frames go over the viewer's "video" data
// channel once it is open (host/video/video_stream.cpp routes them). The
// stream holds at most one transport, swapped under its lock and closed
// outside it.
//
// Direct sessions gather on the shared UDP port ([network] rtc_port, default
// 8081); relay sessions on ephemeral ports, with the relay's ICE servers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "host/config.h"
#include "host/cloud/ice_config.h"
#include "host/video/video_stream.h"
#include "rtc/webrtc.h"

namespace vormel::host {

inline constexpr uint16_t kDefaultRTCPort = 8081;

// [network] rtc_port when it is a number from 1 to 65535, else 8081.
uint16_t rtcPortSetting(const Settings& settings);

// The ICE servers of a new transport: relayICE (the relay's latest TURN
// configuration, null when there is none) when it has at least one URL,
// else STUN on the relay host's port 3478 and a public STUN server on port
// 19302.
std::vector<rtc::IceServer> rtcIceServers(const Settings& settings, const ICEConfig* relayICE);

// The shared UDP port for direct sessions, decided once per process: the
// configured port when it could be bound at first use ("RTC: ICE muxed on
// UDP :N"), else none for the life of the process and direct sessions
// gather on ephemeral ports.
std::optional<uint16_t> rtcSharedPort(const Settings& settings);

// One accepted offer: the transport and its answer.
class RTCVideoTransport final : public RTCVideo {
 public:
  explicit RTCVideoTransport(std::unique_ptr<rtc::PeerTransport> pc) : pc_(std::move(pc)) {}
  ~RTCVideoTransport() override { close(); }
  const std::string& answerSDP() const { return pc_->answerSDP(); }
  bool isOpen() override { return pc_->isOpen(); }
  uint64_t bufferedAmount() override { return pc_->bufferedAmount(); }
  Status send(std::span<const uint8_t> data) override { return pc_->send(data); }
  void close() override { pc_->close(); }
  bool audioOpen() override { return pc_->audioOpen(); }
  Status sendAudio(std::span<const uint8_t> data) override { return pc_->sendAudio(data); }

 private:
  std::unique_ptr<rtc::PeerTransport> pc_;
};

// Answers an offer (blocks until ICE gathering has finished), with the ICE
// servers of rtcIceServers(relayICE). `history`, when given, answers the
// viewer's "frame-nack" messages on the channel.
Result<std::shared_ptr<RTCVideoTransport>> newRTCVideo(const Settings& settings, const std::string& offerSDP, bool cloud,
                                                       const ICEConfig* relayICE,
                                                       std::shared_ptr<FrameHistory> history = nullptr);

// One text message of the viewer on the "video" channel: a "frame-nack" is
// answered from `history` (resends go out through `send`); anything else is
// logged and dropped.
void answerChannelText(FrameHistory& history, std::string_view text,
                       const std::function<Status(std::span<const uint8_t>)>& send);

// "rtc-offer": runs on a task of the session (the caller keeps the session,
// and so the stream, alive), with the session's latest relay TURN
// configuration; an answer that a newer waiting offer supersedes is closed
// unsent. "rtc-close": inline.
void handleRTCOffer(VideoStream& v, const nlohmann::json& msg);
void answerRTCOffer(VideoStream& v, const std::string& sdp);
void handleRTCClose(VideoStream& v);

}  // namespace vormel::host
