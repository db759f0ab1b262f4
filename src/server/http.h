// The one HTTP listener of the worker: static client files on "/", the
// session WebSocket on "/ws" and the transfer WebSocket on "/ws/transfer".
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

#include "server/web_assets.h"
#include "server/websocket.h"

namespace vormel::server {

using WebSocketHandler = std::function<void(std::unique_ptr<WebSocketConn>)>;

struct Routes {
  WebSocketHandler session;   // "/ws"
  WebSocketHandler transfer;  // "/ws/transfer"
  // The web root: compiled-in files, or when null the directory diskRoot.
  const EmbeddedFile* files = nullptr;
  std::string diskRoot = "web";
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
  explicit HttpServer(int fd, uint16_t port);
  int fd_;
  uint16_t port_;
};

// The worker's entry point: listens on addr, logs the start-up lines and
// serves the product's routes until stop is requested or serving fails.
Status Start(const std::string& addr, std::stop_token stop);

// The web root the worker publishes (compiled-in files); null serves "web".
void setWebFS(const EmbeddedFile* files);

// Content type for a file name.
const char* contentTypeFor(std::string_view path);

}  // namespace vormel::server
