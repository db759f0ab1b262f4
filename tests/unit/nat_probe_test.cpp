/*
 * Checks the symmetric-NAT probe and the STUN codec beneath it against UDP servers that the tests
 * run on loopback. Each fake server has a thread that hands the received request to a reply
 * function and sends back whatever datagrams it returns. The reply functions start from the
 * request's own header, so the transaction id matches unless a test alters it. The probe tests
 * vary the reported ports and check the verdict, the error text or the request count. The last
 * test gives the decoder bytes directly, without a socket.
 */
#include "host/cloud/nat_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "protocol/stun.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;

// A Binding success response to `request` carrying attributes `attrs`.
std::vector<uint8_t> response(std::span<const uint8_t> request, const std::vector<uint8_t>& attrs,
                              uint16_t type = 0x0101) {
  // Copying the header keeps the request's cookie and transaction id; only the type and length are
  // overwritten below. The request must hold at least kStunHeaderSize bytes, as nothing here
  // checks it.
  std::vector<uint8_t> out(request.begin(), request.begin() + protocol::kStunHeaderSize);
  out[0] = type >> 8;
  out[1] = type & 0xff;
  // The length counts the attributes alone, high byte first: the 12 bytes of xorMapped give 00 0c.
  out[2] = static_cast<uint8_t>(attrs.size() >> 8);
  out[3] = static_cast<uint8_t>(attrs.size());
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

// An XOR-MAPPED-ADDRESS attribute for IPv4. The port is XORed with the top half of the STUN magic
// cookie: 40000 is 0x9c40, which goes out as bd 52. The address bytes at the end are arbitrary,
// since the tests look at the port alone.
std::vector<uint8_t> xorMapped(uint16_t port) {
  uint16_t x = port ^ 0x2112;
  return {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x), 1, 2, 3, 4};
}

// The datagrams a fake server sends back for one request (none: silent).
using Replier = std::function<std::vector<std::vector<uint8_t>>(std::span<const uint8_t>)>;

// A STUN server of the test on 127.0.0.1: answers each request with what
// `reply` gives and counts the requests.
class FakeStun {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads it back for addr(). The
  // socket is bound before the thread starts, so a request sent at once waits in its queue.
  explicit FakeStun(Replier reply)
      : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice a stop request when no datagram arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        // Counted before the reply goes out, so a client that has its answer is already in the
        // count. Unanswered requests count too.
        ++requests;
        for (const auto& r : reply_(std::span<const uint8_t>(buf, static_cast<size_t>(n)))) {
          ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    });
  }
  // The thread is joined before the descriptor is closed, because its loop still polls and reads
  // it.
  ~FakeStun() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> requests{0};

 private:
  Replier reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

auto answering(uint16_t port) {
  return [port](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    return {response(req, xorMapped(port))};
  };
}

TEST(NatProbe, SymmetricWhenTheServersSeeDifferentPorts) {
  struct Case {
    uint16_t first, second;
    bool symmetric;
  } cases[] = {{40000, 40000, false}, {40000, 40001, true}};
  for (const auto& c : cases) {
    FakeStun a(answering(c.first)), b(answering(c.second));
    auto symmetric = probeSymmetricNAT({a.addr(), b.addr()});
    ASSERT_TRUE(symmetric) << symmetric.error().message();
    EXPECT_EQ(*symmetric, c.symmetric) << c.first << " " << c.second;
  }
}

TEST(NatProbe, FirstFailureEndsTheProbeNamingItsServer) {
  // An empty list means that nothing is sent, so the probe can end only by its timeout, cut to 300
  // ms here.
  FakeStun silent([](std::span<const uint8_t>) { return std::vector<std::vector<uint8_t>>{}; });
  FakeStun second(answering(1234));
  auto r = probeSymmetricNAT({silent.addr(), second.addr()}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stun " + silent.addr() + ": i/o timeout");
  EXPECT_EQ(second.requests.load(), 0) << "the second server is not asked";

  FakeStun bare([](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    return {response(req, {0x80, 0x22, 0x00, 0x04, 'v', 'o', 'r', 'm'})};  // SOFTWARE only
  });
  r = probeSymmetricNAT({bare.addr(), second.addr()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stun " + bare.addr() + ": stun: no XOR-MAPPED-ADDRESS in the response");
}

TEST(NatProbe, AnswersToOtherRequestsAreIgnored) {
  // A stale answer (another transaction's) arrives before the real one.
  FakeStun server([](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    auto stale = response(req, xorMapped(1));
    // Byte 8 is the first byte of the transaction id, after type, length and cookie.
    stale[8] ^= 0xff;
    return {stale, response(req, xorMapped(5555))};
  });
  auto r = probeSymmetricNAT({server.addr(), server.addr()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r) << "both answers say 5555";
}

TEST(Stun, DecodesOnlyWellFormedSuccessResponses) {
  protocol::StunTransactionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i + 1);
  auto req = protocol::encodeStunBindingRequest(id);
  EXPECT_EQ(req[0], 0x00);
  EXPECT_EQ(req[1], 0x01);
  EXPECT_EQ(req[3], 0x00) << "no attributes";

  auto ok = response(req, xorMapped(54321));
  ASSERT_TRUE(protocol::decodeStunMappedPort(ok, id));
  EXPECT_EQ(*protocol::decodeStunMappedPort(ok, id), 54321);

  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  };
  auto truncatedAttr = response(req, {0x00, 0x20, 0x00, 0x40, 0, 1, 2, 3});  // claims 64 bytes
  auto shortLength = ok;
  // The real length is 12; the header now claims 64.
  shortLength[3] = 0x40;  // says more than there is
  auto otherId = ok;
  otherId[19] ^= 1;
  auto badCookie = ok;
  badCookie[4] = 0;
  // The address attribute is valid here, so the message type is the only reason to refuse it.
  auto error = response(req, xorMapped(1), 0x0111);
  auto badFamily = ok;
  // Skips the 4-byte attribute header and the reserved byte to reach the family, which is 1 for
  // IPv4 and 2 for IPv6.
  badFamily[protocol::kStunHeaderSize + 5] = 9;
  const Case cases[] = {
      {"empty", {}},
      {"header only half", std::vector<uint8_t>(ok.begin(), ok.begin() + 10)},
      {"attribute past the end", truncatedAttr},
      {"length past the end", shortLength},
      {"another transaction", otherId},
      {"bad cookie", badCookie},
      {"error response", error},
      {"unknown family", badFamily},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(protocol::decodeStunMappedPort(c.msg, id)) << c.name;
  }
}

}  // namespace
}  // namespace vormel::host
