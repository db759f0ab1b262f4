// WebSocket frames as the relay passes them on (readPieces): the first byte
// sets the read piece size (how the bytes trickle in) and whether the peer
// counts as authenticated (the large buffer), the rest is the stream. The
// pieces of each message, joined, must be exactly what readMessage makes of
// the same bytes, message for message; no message may pass the read limit;
// every piece is a text, binary or continuation frame in a valid order; and
// writePieces takes whatever came.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/websocket.h"
#include "support/memory_stream.h"

using namespace vormel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 64 + 1;
  const bool trusted = data[0] & 0x80;
  const std::span<const uint8_t> wire(data + 1, size - 1);
  net::WebSocketOptions opts;
  opts.readLimit = 4096;

  // What readMessage makes of the bytes.
  std::vector<net::Message> want;
  {
    net::WebSocketConn conn(std::make_unique<testing::MemoryStream>(wire, piece), opts);
    if (trusted) conn.markAuthenticated();
    for (int i = 0; i < 100000; ++i) {
      auto m = conn.readMessage();
      if (!m) break;
      want.push_back(std::move(*m));
    }
  }

  net::WebSocketConn conn(std::make_unique<testing::MemoryStream>(wire, piece), opts);
  if (trusted) conn.markAuthenticated();
  net::WebSocketConn out(std::make_unique<testing::MemoryStream>(std::span<const uint8_t>(), 1),
                         net::WebSocketOptions{.client = true});
  size_t done = 0;
  bool inMessage = false;
  int type = 0;
  std::vector<uint8_t> joined;
  for (int i = 0; i < 100000; ++i) {
    auto pieces = conn.readPieces();
    if (!pieces) break;
    for (const auto& p : *pieces) {
      if (p.opcode != 0 && p.opcode != net::kTextMessage && p.opcode != net::kBinaryMessage) std::abort();
      if ((p.opcode == 0) != inMessage) std::abort();
      if (!inMessage) type = p.opcode;
      inMessage = !p.fin;
      joined.insert(joined.end(), p.payload.begin(), p.payload.end());
      if (joined.size() > opts.readLimit) std::abort();
      if (p.fin) {
        if (done >= want.size() || want[done].type != type || want[done].data != joined) std::abort();
        ++done;
        joined.clear();
      }
    }
    if (!out.writePieces(*pieces)) std::abort();
  }
  if (done != want.size()) std::abort();
  return 0;
}
