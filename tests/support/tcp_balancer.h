// A TCP load balancer on a loopback port, as in front of a relay cluster:
// each connection goes to the next backend in turn that accepts it (a
// backend that refuses, being dead, is skipped), and bytes are copied both
// ways unchanged (TLS passes through), after a PROXY protocol header when
// asked. Tests may take a backend out of the rotation to place connections
// deterministically.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vormel::testing {

class TcpBalancer {
 public:
  // proxyFrom: 0, or the last byte of the loopback address (127.0.0.N) the
  // balancer connects to its backends from, opening each connection with a
  // PROXY protocol (version 1) header that names the client.
  explicit TcpBalancer(std::vector<uint16_t> backends, int proxyFrom = 0)
      : backends_(std::move(backends)), proxyFrom_(proxyFrom), out_(backends_.size(), false) {
    // Close-on-exec throughout: a host the test spawns later must not inherit
    // these sockets and keep a connection open after the balancer ends it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  ~TcpBalancer() {
    acceptor_.request_stop();
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.request_stop();
    conns_.clear();  // joins
  }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Takes backend i out of the rotation (or puts it back).
  void setOut(size_t i, bool out) {
    std::lock_guard lock(mu_);
    out_[i] = out;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  int connectNext() {
    for (size_t tries = 0; tries < backends_.size(); ++tries) {
      size_t i;
      {
        std::lock_guard lock(mu_);
        i = next_++ % backends_.size();
        if (out_[i]) continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(backends_[i]);
      if (proxyFrom_ != 0) {
        sockaddr_in from = loopback(0);
        from.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(proxyFrom_));
        (void)::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
      }
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
      ::close(s);
    }
    return -1;
  }
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t peerLen = sizeof peer;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
      if (c < 0) continue;
      int b = connectNext();
      if (b < 0) {
        ::close(c);
        continue;
      }
      if (proxyFrom_ != 0) {
        char src[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, src, sizeof src);
        const std::string header = "PROXY TCP4 " + std::string(src) + " 127.0.0.1 " + std::to_string(ntohs(peer.sin_port)) +
                                   " " + std::to_string(port_) + "\r\n";
        if (::write(b, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
          ::close(c);
          ::close(b);
          continue;
        }
      }
      std::lock_guard lock(mu_);
      conns_.emplace_back([c, b](std::stop_token cst) { copy(cst, c, b); });
    }
  }
  // Both directions on one thread; either side's end closes both.
  static void copy(std::stop_token st, int a, int b) {
    char buf[65536];
    while (!st.stop_requested()) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  std::vector<uint16_t> backends_;
  const int proxyFrom_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<bool> out_;  // under mu_
  size_t next_ = 0;        // under mu_
  std::vector<std::jthread> conns_;  // under mu_
  std::jthread acceptor_;
};

}  // namespace vormel::testing
