// An HTTP listener: static client files on "/", and two WebSocket routes,
// "/ws" and "/ws/transfer", handed to the handlers the owner gives.
//
// Every connection is served on a thread of its own; the server owns and
// joins those threads. The server has no read, header or idle time-outs: a
// session lives as long as its connection, and the session's own read
// deadline ends dead ones.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "net/web_assets.h"
#include "net/websocket.h"

namespace vormel::net {

using WebSocketHandler = std::function<void(std::unique_ptr<WebSocketConn>)>;

struct Routes {
  WebSocketHandler session;   // "/ws"
  WebSocketHandler transfer;  // "/ws/transfer"
  // The web root: compiled-in files, or when null the directory diskRoot.
  const EmbeddedFile* files = nullptr;
  std::string diskRoot = "web";
  // Largest WebSocket message each route accepts.
  size_t sessionReadLimit = 16777472 + 4096;
  size_t transferReadLimit = 16777472 + 4096;
};

class HttpServer {
 public:
  ~HttpServer();
  // Opens the TCP listener on "host:port" ("0.0.0.0:8080", ":0" for any port).
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& addr);
  uint16_t port() const { return port_; }
  // Serves until stop is requested (returns success) or accepting fails.
  // On return every connection has been closed and its thread joined.
  Status serve(std::stop_token stop, Routes routes);

 private:
  struct Impl;
  friend void serveHttpConnection(std::unique_ptr<ByteStream> stream, const Routes& routes);
  explicit HttpServer(int fd, uint16_t port);
  int fd_;
  uint16_t port_;
};

// Serves one connection on the calling thread: HTTP requests until a
// WebSocket upgrade (handed to its route) or the end of the connection.
void serveHttpConnection(std::unique_ptr<ByteStream> stream, const Routes& routes);

// Content type for a file name.
const char* contentTypeFor(std::string_view path);

}  // namespace vormel::net
