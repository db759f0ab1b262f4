// A build without a WebRTC stack: every offer fails, and the host's video
// stays on the WebSocket.
#include "rtc/webrtc.h"

namespace vormel::rtc {

bool available() { return false; }

Status checkOffer(std::string_view) {
  return fail(Error("WebRTC support is not built into this host", &kRTCUnavailableError));
}

Result<std::unique_ptr<PeerTransport>> answerOffer(const std::string&, const AnswerOptions&) {
  return fail(Error("WebRTC support is not built into this host", &kRTCUnavailableError));
}

}  // namespace vormel::rtc
