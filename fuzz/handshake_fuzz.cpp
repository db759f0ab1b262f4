// Feeds arbitrary bytes to either side of the handshake as the peer's
// message. The first input byte picks the role: even bytes fuzz the host
// with the rest as message 1, odd ones the client with the rest as message 2.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "support/pipe_conn.h"
#include "protocol/handshake.h"

namespace net = vormel::net;
namespace protocol = vormel::protocol;
using vormel::net::kBinaryMessage;
using vormel::net::kTextMessage;
using vormel::testing::PipeConn;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool clientRole = (data[0] & 1) != 0;
  // Bit 1 sends the message as text, which every role must refuse.
  const int wsType = (data[0] & 2) != 0 ? net::kTextMessage : net::kBinaryMessage;
  std::span<const uint8_t> msg(data + 1, size - 1);

  auto [peer, self] = PipeConn::makePair();
  check(peer->writeMessage(wsType, msg).has_value());
  if (!clientRole) {
    // A version 2 host reads a confirmation next: an empty one fails at once.
    check(peer->writeMessage(net::kBinaryMessage, std::span<const uint8_t>()).has_value());
    vormel::protocol::ServerHandshakeInfo info;
    auto ch = vormel::protocol::performHandshakeServer(std::move(self), "fuzz", {}, &info);
    auto reply = peer->readMessage();
    if (ch) {
      // Success needs a well-formed version 1 message 1 and answers with
      // message 2.
      check(wsType == net::kBinaryMessage && msg.size() == vormel::protocol::kHandshakeMsg1Size);
      check(msg[0] == vormel::protocol::kProtocolVersion);
      check(reply && reply->data.size() == vormel::protocol::kHandshakeMsg2Size);
      check((*ch)->writeMessage(net::kBinaryMessage, msg).has_value());
    } else {
      // A failed handshake sends nothing, unless it answered before the
      // missing version 2 confirmation.
      check(!reply || (info.answered && info.version == vormel::protocol::kProtocolVersion2));
    }
  } else {
    auto ch = vormel::protocol::performHandshakeClient(std::move(self), "fuzz");
    // Forging the host tag is out of reach; the client must refuse.
    check(!ch);
    auto m1 = peer->readMessage();
    check(m1 && m1->data.size() == vormel::protocol::kHandshakeMsg1Size);
  }
  return 0;
}
