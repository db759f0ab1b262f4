// WebSocket frames as a host reads them from a viewer before any
// authentication: the first byte sets the read piece size (how the bytes
// trickle in) and whether they are read blocking (readMessage) or parked
// between arrivals (readReady), the rest is the stream. Every message read
// must respect the read limit; reading ends with an error, never a crash or
// a large buffer.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "net/websocket.h"
#include "support/memory_stream.h"

using namespace vormel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] % 64 + 1;
  const bool parked = data[0] & 0x80;
  auto stream = std::make_unique<testing::MemoryStream>(std::span(data + 1, size - 1), piece, parked);
  net::WebSocketOptions opts;
  opts.readLimit = 4096;
  net::WebSocketConn conn(std::move(stream), opts);
  for (int i = 0; i < 100000; ++i) {
    Result<net::Message> m = fail("none");
    if (parked) {
      auto r = conn.readReady(std::chrono::steady_clock::now());
      if (!r) break;
      if (!*r) continue;  // nothing whole yet: the next read brings more
      m = std::move(**r);
    } else {
      m = conn.readMessage();
      if (!m) break;
    }
    if (m->data.size() > opts.readLimit) std::abort();
    if (m->type != net::kTextMessage && m->type != net::kBinaryMessage) std::abort();
  }
  return 0;
}
