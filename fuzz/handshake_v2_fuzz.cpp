// Feeds arbitrary bytes to either side of handshake version 2. The first
// input byte picks the role: even bytes fuzz the host, which gets
// 0x02 followed by the next 48 bytes as message 1 (session id and client
// point) and the rest as message 3; odd ones fuzz the client with the rest
// as message 2. Neither side may accept: forging a confirmation is out of
// reach.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/handshake.h"
#include "support/pipe_conn.h"

namespace net = vormel::net;
namespace protocol = vormel::protocol;
using vormel::testing::PipeConn;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool clientRole = (data[0] & 1) != 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  auto [peer, self] = PipeConn::makePair();
  if (!clientRole) {
    std::vector<uint8_t> m1{protocol::kProtocolVersion2};
    size_t take = std::min<size_t>(rest.size(), protocol::kV2Msg1Size - 1);
    m1.insert(m1.end(), rest.begin(), rest.begin() + static_cast<long>(take));
    auto m3 = rest.subspan(take);
    // Both queued up front, so the host never waits for its deadline.
    check(peer->writeMessage(net::kBinaryMessage, m1).has_value());
    check(peer->writeMessage(net::kBinaryMessage, m3).has_value());
    protocol::ServerHandshakeInfo info;
    auto ch = protocol::performHandshakeServer(std::move(self), "fuzz", {}, &info);
    check(!ch && !info.proven);
    auto reply = peer->readMessage();
    // Answered only a whole message 1 with a valid point, with message 2.
    if (reply) check(info.answered && m1.size() == protocol::kV2Msg1Size && reply->data.size() == protocol::kV2Msg2Size);
    if (info.answered) check(reply.has_value());
  } else {
    check(peer->writeMessage(net::kBinaryMessage, rest).has_value());
    auto ch = protocol::performHandshakeClient(std::move(self), "fuzz", protocol::kProtocolVersion2);
    check(!ch);
    auto m1 = peer->readMessage();
    check(m1 && m1->data.size() == protocol::kV2Msg1Size && m1->data[0] == protocol::kProtocolVersion2);
    // A refused message 2 gets no message 3.
    check(!peer->readMessage());
  }
  return 0;
}
