// The WebRTC side path for video: one peer connection that answers a
// viewer's complete offer (no trickle ICE) and carries the viewer's "video"
// data channel. The viewer creates the channel (unordered, no retransmits);
// this side uses it as it comes and never creates one.
//
// Built on GStreamer's webrtcbin with libnice when those are found (the
// `vormel_rtc` target says which); without them `answerOffer` fails with
// kRTCUnavailableError and `available()` is false.
//
// Threads: every transport owns a GLib main loop on a thread of its own,
// stopped and joined by `close` (or the destructor). webrtcbin's events run
// on its own threads; they only log and store or close channels.
// `isOpen`, `bufferedAmount` and `send` may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vormel::rtc {

inline constexpr ErrorTag kRTCUnavailableError{"WebRTC support is not built into this host"};
inline constexpr ErrorTag kChannelNotOpenError{"rtc video channel not open"};
inline constexpr ErrorTag kUDPPortBusyError{"rtc udp port busy"};

// The labels of the channels this side keeps; any other is closed. The
// viewer's "audio" channel (unordered, no retransmits) carries the host's
// sound when the viewer opened one.
inline constexpr std::string_view kVideoLabel = "video";
inline constexpr std::string_view kAudioLabel = "audio";

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string username;
  std::string credential;
};

class PeerTransport;

// Text messages the viewer sends on the "video" channel longer than this are
// dropped unread.
inline constexpr size_t kMaxChannelText = 4096;

struct AnswerOptions {
  // Every ICE host candidate on this UDP port (the shared port of direct
  // sessions); 0 gathers on ephemeral ports.
  uint16_t udpPort = 0;
  std::vector<IceServer> iceServers;
  // Each text message of the viewer on the "video" channel, run on the
  // transport's own loop thread with the transport that received it. It may
  // send on that transport, and must not close it (close joins that thread).
  std::function<void(std::string_view text, PeerTransport& from)> onText;
};

class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  // The complete local answer, every gathered candidate included.
  virtual const std::string& answerSDP() const = 0;
  // The "video" channel has arrived and is open.
  virtual bool isOpen() = 0;
  // Bytes queued in the channel's send buffer; 0 without a channel.
  virtual uint64_t bufferedAmount() = 0;
  // One binary message on the channel; kChannelNotOpenError when it is not open.
  virtual Status send(std::span<const uint8_t> data) = 0;
  // Closes the peer connection and stops the main loop. Safe to call twice.
  virtual void close() = 0;
  // The viewer's "audio" channel has arrived and is open.
  virtual bool audioOpen() { return false; }
  // One binary message on the "audio" channel; kChannelNotOpenError when it
  // is not open.
  virtual Status sendAudio(std::span<const uint8_t>) {
    return fail(Error("rtc audio channel not open", &kChannelNotOpenError));
  }
};

// Whether this build has a WebRTC stack.
bool available();

// Answers `offerSDP`: applies it, creates the answer, waits until ICE
// gathering has finished and returns the transport with its complete
// answer. Fails on an offer that does not parse or has no data-channel
// section, on a stack failure, and with kUDPPortBusyError when
// options.udpPort cannot be bound.
Result<std::unique_ptr<PeerTransport>> answerOffer(const std::string& offerSDP, const AnswerOptions& options);

// Whether `port` can be bound for UDP on every local address (IPv4 and
// IPv6) right now; the socket is closed again at once.
Status probeUDPPort(uint16_t port);

// Checks an offer's text before any transport is touched: it must parse as
// SDP and have an "application" media section (the data channels).
Status checkOffer(std::string_view offerSDP);

}  // namespace vormel::rtc
