/*
 * Asks each STUN server in turn which public port it sees and compares the answers.
 * probeSymmetricNAT owns the socket and lends its descriptor to mappedPort, which resolves the
 * server, sends one request and waits for the matching reply. All requests must leave from that
 * same socket, since ports seen for different sockets would say nothing about the NAT.
 */
#include "host/cloud/nat_probe.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "protocol/stun.h"

namespace vormel::host {
namespace {

using Clock = std::chrono::steady_clock;

// "host:port" (or "[v6]:port") resolved to an IPv4 UDP address.
Result<sockaddr_in> resolveUdp(const std::string& server) {
  auto colon = server.rfind(':');
  // Refuses both "host" and "host:"; in the latter the colon is the last character, so colon + 1
  // equals the size.
  if (colon == std::string::npos || colon + 1 == server.size()) return fail("no port in " + server);
  std::string host = server.substr(0, colon);
  std::string port = server.substr(colon + 1);
  addrinfo hints{};
  // The probe's socket is IPv4 and replies are compared as sockaddr_in, so only IPv4 results are
  // of use.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  sockaddr_in addr{};
  // Takes the first result, copied out because freeaddrinfo releases the list that holds it.
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  ::freeaddrinfo(res);
  return addr;
}

}  // namespace

Result<uint16_t> mappedPort(int fd, const std::string& server, std::chrono::milliseconds replyLimit) {
  auto addr = resolveUdp(server);
  if (!addr) return fail(addr.error());
  auto id = protocol::newStunTransactionId();
  if (!id) return fail(id.error());
  auto request = protocol::encodeStunBindingRequest(*id);
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0) {
    return fail(posixError("write udp", errno));
  }
  // One deadline covers the whole loop, so ignored datagrams use up the wait instead of restarting
  // it: with a 3000 ms limit, a stray one after 1000 ms leaves about 2000. The lookup and the send
  // come before it and do not count.
  const auto deadline = Clock::now() + replyLimit;
  std::array<uint8_t, 1500> buf{};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast drops fractions, so less than 1 ms left ends the wait. The test also keeps a
    // negative value from poll, which would take it as no limit.
    if (left <= 0) return fail("i/o timeout");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(posixError("poll", errno));
    if (ready == 0) return fail("i/o timeout");
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(posixError("read udp", errno));
    }
    // Only the server's own answer counts; anyone else on the network could
    // send a datagram to this port.
    if (from.sin_addr.s_addr != addr->sin_addr.s_addr || from.sin_port != addr->sin_port) continue;
    auto port = protocol::decodeStunMappedPort(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), *id);
    // A late answer to an earlier request is skipped; any other decoding error ends the call.
    if (!port && port.error().is(protocol::kStunOtherTransaction)) continue;
    return port;
  }
}

Result<bool> probeSymmetricNAT(const std::vector<std::string>& servers, std::chrono::milliseconds replyLimit) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(posixError("listen udp :0", errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return fail(posixError("listen udp :0", errno));
  }
  std::vector<uint16_t> ports;
  for (const auto& server : servers) {
    auto port = mappedPort(fd.get(), server, replyLimit);
    if (!port) return fail(Error::wrap(fmt::format("stun {}", server), port.error()));
    ports.push_back(*port);
  }
  // One port has nothing to be compared with. With no servers this also returns before front()
  // would touch an empty vector.
  if (ports.size() < 2) return false;
  for (auto p : ports) {
    if (p != ports.front()) return true;
  }
  return false;
}

}  // namespace vormel::host
