// Raw-socket peers for tests of what a listener lets strangers do: a
// connection from a chosen loopback source with a small receive window, a
// WebSocket ping flood that never reads its pongs, and waits for the other
// side to hang up that read nothing (so that a peer that must not drain its
// socket can still see it closed).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

namespace vormel::testing {

// A TCP connection to 127.0.0.1:port from the loopback address `source`
// (Linux routes all of 127/8 to lo, so 127.0.0.2 is a second source on one
// machine), with its receive buffer set to receiveBuffer bytes before the
// connect when that is not 0 (the window the other side may fill stays
// small). -1 when it cannot connect.
inline int connectFrom(const char* source, uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the other side of one of fds hangs up (its end of stream or a
// reset), reading nothing; the index of the first, or -1 when none has at
// the limit. Where several hang up in one wake, the lowest index is named.
inline int firstHungUp(std::span<const int> fds, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLRDHUP, 0});
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    int r = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) return static_cast<int>(i);
    }
  }
}

inline bool waitHungUp(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const int one[1] = {fd};
  return firstHungUp(one, limit) == 0;
}

// Sends masked WebSocket pings with the largest payload a control frame may
// carry, as fast as fd takes them, and never reads: the pongs pile up on the
// other side. Ends when fd fails (the other side has gone) or when
// destroyed.
class PingFlood {
 public:
  explicit PingFlood(int fd)
      : thread_([this, fd](std::stop_token stop) {
          std::vector<uint8_t> batch;
          for (int i = 0; i < 64; ++i) {
            const uint8_t head[6] = {0x89, 0x80 | 125, 0, 0, 0, 0};  // FIN + ping, masked, key 0
            batch.insert(batch.end(), head, head + sizeof head);
            batch.insert(batch.end(), 125, 'p');
          }
          size_t at = 0;
          while (!stop.stop_requested()) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::send(fd, batch.data() + at, batch.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            sent_ += static_cast<size_t>(n);
            at = (at + static_cast<size_t>(n)) % batch.size();
          }
          ended_ = true;
        }) {}

  size_t sent() const { return sent_.load(); }
  // The other side stopped taking pings (it closed or reset the connection).
  bool ended() const { return ended_.load(); }

 private:
  std::atomic<size_t> sent_{0};
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

}  // namespace vormel::testing
