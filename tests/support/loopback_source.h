// TCP connections from a chosen loopback address: many sources on one
// machine (127.0.0.0/8 is all loopback), as per-address limits and logs
// see them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/websocket.h"

namespace vormel::testing {

// A connection to hostPort ("127.0.0.1:PORT") from source (an IPv4
// address in host order, 127.x.y.z); null when it cannot be made.
inline std::unique_ptr<net::TcpStream> tcpFrom(uint32_t source, const std::string& hostPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<net::TcpStream>(fd);
}

// 127.0.0.<last>.
inline uint32_t loopbackHost(int last) { return (127u << 24) | static_cast<uint32_t>(last); }

}  // namespace vormel::testing
