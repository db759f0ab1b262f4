// HTTP requests as the listener reads them from anyone on the network: the
// first byte sets the read piece size, the rest is the connection's bytes.
// Requests for files, bad heads, bodies and WebSocket upgrades all end in a
// response or a closed connection.
#include <cstdint>
#include <memory>

#include "net/http.h"
#include "support/memory_stream.h"

using namespace vormel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const net::EmbeddedFile files[] = {
      {"index.html", reinterpret_cast<const unsigned char*>("<html></html>"), 13},
      {nullptr, nullptr, 0}};
  net::Routes routes;
  routes.files = files;
  // An upgraded connection reads one message and is dropped.
  net::UpgradeRoute readOne;
  readOne.readLimit = 4096;
  readOne.handler = [](std::unique_ptr<net::WebSocketConn> c, const net::RequestInfo&) { (void)c->readMessage(); };
  routes.upgrades["/ws"] = readOne;
  routes.upgrades["/ws/transfer"] = readOne;
  size_t piece = data[0] % 256 + 1;
  net::serveHttpConnection(std::make_unique<testing::MemoryStream>(std::span(data + 1, size - 1), piece), routes);
  return 0;
}
