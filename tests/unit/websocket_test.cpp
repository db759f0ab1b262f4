// WebSocket framing over a real socket pair: a client's masked frames, made
// of several parts of any length, arrive as the bytes that were sent, one
// message after another (large, then small, then large again), and so do
// the host's unmasked ones.
#include "net/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

namespace vormel::host {
namespace {

struct Pair {
  std::unique_ptr<net::WebSocketConn> client, host;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(fds[0]), net::WebSocketOptions{.client = true});
    host = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(fds[1]), net::WebSocketOptions{});
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 9));
  return v;
}

TEST(WebSocket, MessagesOfSeveralPartsArriveIntactBothWays) {
  // Part lengths per message; odd lengths move the mask key's phase
  // between parts.
  const std::vector<std::vector<size_t>> messages = {
      {5},        {1, 2, 3, 4, 5, 6, 7, 8, 9}, {(2u << 20) + 3, 1}, {0},
      {7, 0, 13}, {125}, {126}, {65535}, {65536, 17}, {(1u << 20) + 5},
  };
  for (bool fromClient : {true, false}) {
    Pair p;
    net::WebSocketConn& writer = fromClient ? *p.client : *p.host;
    net::WebSocketConn& reader = fromClient ? *p.host : *p.client;
    std::vector<std::vector<uint8_t>> want;
    std::vector<std::vector<std::vector<uint8_t>>> parts;
    for (size_t m = 0; m < messages.size(); ++m) {
      std::vector<std::vector<uint8_t>> ps;
      std::vector<uint8_t> whole;
      for (size_t k = 0; k < messages[m].size(); ++k) {
        ps.push_back(pattern(messages[m][k], static_cast<uint8_t>(m * 16 + k)));
        whole.insert(whole.end(), ps.back().begin(), ps.back().end());
      }
      parts.push_back(std::move(ps));
      want.push_back(std::move(whole));
    }
    std::jthread writing([&] {
      for (auto& ps : parts) {
        std::vector<std::span<const uint8_t>> spans(ps.begin(), ps.end());
        EXPECT_TRUE(writer.writeMessage(net::kBinaryMessage, spans));
      }
    });
    for (size_t m = 0; m < want.size(); ++m) {
      auto got = reader.readMessage();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->type, net::kBinaryMessage);
      EXPECT_EQ(got->data.size(), want[m].size()) << "message " << m << (fromClient ? " from the client" : " from the host");
      EXPECT_TRUE(got->data == want[m]) << "message " << m << (fromClient ? " from the client" : " from the host");
    }
  }
}

}  // namespace
}  // namespace vormel::host
