// The routes an owner registers with the HTTP server: WebSocket routes by
// exact path (with their read limits and upgrade-error reports), the
// upgrade route asked for other paths, and what is left to the static files.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "net/http.h"
#include "net/websocket.h"

namespace vormel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kEchoLimit = 1000;

// A server on 127.0.0.1 with one registered route, "/echo", whose handler
// sends every message back, and an upgrade route that takes "/other".
class RoutedServer {
 public:
  RoutedServer() {
    auto srv = HttpServer::listen("127.0.0.1:0");
    EXPECT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    Routes routes;
    routes.files = nullptr;
    routes.diskRoot = "/nonexistent";
    UpgradeRoute echo;
    echo.readLimit = kEchoLimit;
    echo.handler = [](std::unique_ptr<WebSocketConn> conn, const RequestInfo&) {
      for (;;) {
        auto m = conn->readMessage();
        if (!m || !conn->writeMessage(m->type, m->data)) return;
      }
    };
    echo.onUpgradeError = [this](const Error& e) { note("echo: " + e.message()); };
    routes.upgrades["/echo"] = std::move(echo);
    routes.upgradeRoute = [this](const RequestInfo& req) -> std::optional<UpgradeRoute> {
      note("asked: " + req.path);
      if (req.path != "/other") return std::nullopt;
      UpgradeRoute other;
      other.handler = [](std::unique_ptr<WebSocketConn> conn, const RequestInfo&) { conn->close(); };
      return other;
    };
    thread_ = std::jthread([this, routes](std::stop_token st) { (void)server_->serve(st, routes); });
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Waits until `count` notes have been made and returns them all.
  std::vector<std::string> notes(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return notes_.size() >= count; });
    return notes_;
  }

 private:
  void note(std::string n) {
    {
      std::lock_guard lock(mu_);
      notes_.push_back(std::move(n));
    }
    cv_.notify_all();
  }

  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;  // under mu_
  std::jthread thread_;
};

// The whole answer to one request sent on a fresh connection.
std::string answerTo(const std::string& addr, const std::string& request) {
  auto s = TcpStream::dial(addr, 5s);
  EXPECT_TRUE(s);
  if (!s) return {};
  const auto deadline = Clock::now() + 10s;
  std::span<const uint8_t> parts[1] = {crypto::bytesOf(request)};
  EXPECT_TRUE((*s)->writeAll(parts, deadline));
  std::string all;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*s)->readSome(buf, sizeof buf, deadline);
    if (!n) return all;
    all += textOf({buf, *n});
  }
}

std::string get(const std::string& addr, const std::string& path) {
  return answerTo(addr, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST(HttpRoutes, UnknownPathsAreNotFoundAndARegisteredPathIsOnlyAnUpgrade) {
  RoutedServer server;
  const std::string missing = get(server.addr(), "/nothing");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
  // A plain request for a registered WebSocket path is a failed upgrade:
  // 400, and the route hears why. The upgrade route is never asked for it.
  const std::string plain = get(server.addr(), "/echo?x=1");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 400")) << plain;
  EXPECT_NE(plain.find("Bad Request\n"), std::string::npos) << plain;
  auto notes = server.notes(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "echo: websocket: the client is not using the websocket protocol: "
                      "'upgrade' token not found in 'Connection' header");
}

TEST(HttpRoutes, ARegisteredRouteGetsItsReadLimit) {
  RoutedServer server;
  auto ws = dialWebSocket(server.addr(), "/echo?session=1", 5s);
  ASSERT_TRUE(ws) << ws.error().message();
  (*ws)->setReadDeadline(Clock::now() + 10s);
  std::vector<uint8_t> atLimit(kEchoLimit, 0x61);
  ASSERT_TRUE((*ws)->writeMessage(kBinaryMessage, atLimit));
  auto echoed = (*ws)->readMessage();
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->data, atLimit);
  // One byte more is past the route's limit: the server ends the connection.
  std::vector<uint8_t> over(kEchoLimit + 1, 0x62);
  ASSERT_TRUE((*ws)->writeMessage(kBinaryMessage, over));
  auto after = (*ws)->readMessage();
  ASSERT_FALSE(after);
  EXPECT_FALSE(after.error().is(kTimeoutError)) << after.error().message();
}

TEST(HttpRoutes, OtherUpgradesAskTheUpgradeRouteWithThePathAlone) {
  RoutedServer server;
  auto other = dialWebSocket(server.addr(), "/other?token=abc", 5s);
  ASSERT_TRUE(other) << other.error().message();
  auto unclaimed = dialWebSocket(server.addr(), "/elsewhere", 5s);
  EXPECT_FALSE(unclaimed) << "a path no route takes is left to the static files";
  auto notes = server.notes(2);
  EXPECT_EQ(notes, (std::vector<std::string>{"asked: /other", "asked: /elsewhere"}));
}

}  // namespace
}  // namespace vormel::net
