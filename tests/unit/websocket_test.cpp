// WebSocket framing over a real socket pair: a client's masked frames, made
// of several parts of any length, arrive as the bytes that were sent, one
// message after another (large, then small, then large again), and so do
// the host's unmasked ones.
#include "net/websocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_peer.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;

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


// One frame as a peer puts it on the wire (masked when mask is given).
std::vector<uint8_t> wireFrame(int opcode, bool fin, std::span<const uint8_t> payload,
                               const uint8_t* mask = nullptr) {
  std::vector<uint8_t> f;
  f.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode));
  const uint8_t maskBit = mask != nullptr ? 0x80 : 0;
  const size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<uint8_t>(maskBit | n));
  } else if (n <= 0xffff) {
    f.insert(f.end(), {static_cast<uint8_t>(maskBit | 126), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    f.push_back(maskBit | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(uint64_t(n) >> (8 * i)));
  }
  if (mask != nullptr) f.insert(f.end(), mask, mask + 4);
  for (size_t i = 0; i < n; ++i) f.push_back(mask != nullptr ? payload[i] ^ mask[i & 3] : payload[i]);
  return f;
}

// A stream of frames as a client sends it: the messages (each cut into
// `pieces` frames when it is long enough, with pings between the pieces),
// and the bytes each message should read back as.
struct Script {
  std::vector<uint8_t> wire;
  std::vector<std::vector<uint8_t>> messages;
};

Script clientScript(const std::vector<size_t>& sizes, int pieces) {
  Script sc;
  const uint8_t mask[4] = {0x9a, 0x03, 0xf1, 0x5c};
  for (size_t m = 0; m < sizes.size(); ++m) {
    auto msg = pattern(sizes[m], static_cast<uint8_t>(m));
    size_t cuts = msg.size() >= static_cast<size_t>(pieces) ? pieces : 1;
    size_t at = 0;
    for (size_t k = 0; k < cuts; ++k) {
      size_t end = k + 1 == cuts ? msg.size() : std::min(msg.size(), at + msg.size() / cuts + k);
      auto f = wireFrame(k == 0 ? 2 : 0, k + 1 == cuts, std::span(msg).subspan(at, end - at), mask);
      sc.wire.insert(sc.wire.end(), f.begin(), f.end());
      if (k + 1 < cuts) {
        auto ping = wireFrame(9, true, std::span(msg).first(std::min<size_t>(3, msg.size())), mask);
        sc.wire.insert(sc.wire.end(), ping.begin(), ping.end());
      }
      at = end;
    }
    sc.messages.push_back(std::move(msg));
  }
  return sc;
}

// The client's end of a socket pair, raw: writes wire in pieces of at most
// step bytes (shutting its writing down after, when asked), and reads off
// and drops what the host sends back (pongs). join() once the host has
// closed its end.
class RawClientEnd {
 public:
  RawClientEnd(int fd, std::span<const uint8_t> wire, size_t step, bool shutAfter = false)
      : draining_([fd] {
          uint8_t sink[4096];
          while (::read(fd, sink, sizeof sink) > 0) {
          }
        }),
        writing_([fd, wire, step, shutAfter] {
          for (size_t at = 0; at < wire.size();) {
            ssize_t w = ::write(fd, wire.data() + at, std::min(step, wire.size() - at));
            if (w <= 0) break;  // the reader failed and went away
            at += static_cast<size_t>(w);
          }
          if (shutAfter) ::shutdown(fd, SHUT_WR);
        }) {}
  void join() {
    writing_.join();
    draining_.join();
  }

 private:
  std::jthread draining_, writing_;
};

// The host reads what a raw socket writer sends in pieces of `step` bytes.
// Covers the read buffer at both its sizes (before and after the peer is
// authenticated), reads that end inside a header, frames that end inside a
// buffer fill, and payloads large enough to be read past the buffer.
TEST(WebSocket, FramesSplitAnywhereInTheStreamReadBackWhole) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int pieces;
    size_t step;
    bool authenticated;
  } cases[] = {
      {"a message split at every byte", {0, 1, 9, 125, 126, 300, 70000}, 3, 1, false},
      {"many small and one large, unauthenticated", {}, 1, 1 << 20, false},
      {"many small and one large, authenticated", {}, 1, 1 << 20, true},
      {"odd writes, fragmented, authenticated", {}, 4, 4093, true},
  };
  std::vector<size_t> mixed;
  for (size_t i = 0; i < 2000; ++i) mixed.push_back(i % 257);
  mixed.push_back((3u << 20) + 7);
  for (size_t i = 0; i < 500; ++i) mixed.push_back((i * 7919) % 70000);
  for (auto& c : cases) {
    if (c.sizes.empty()) c.sizes = mixed;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    net::WebSocketConn host(std::make_unique<net::TcpStream>(fds[1]), net::WebSocketOptions{});
    if (c.authenticated) host.markAuthenticated();
    Script sc = clientScript(c.sizes, c.pieces);
    // The host answers each ping; its pongs are read off and dropped.
    RawClientEnd client(fds[0], sc.wire, c.step);
    for (size_t m = 0; m < sc.messages.size(); ++m) {
      auto got = host.readMessage();
      ASSERT_TRUE(got) << c.name << ", message " << m << ": " << got.error().message();
      ASSERT_TRUE(got->data == sc.messages[m]) << c.name << ", message " << m << " of size " << sc.messages[m].size();
    }
    host.close();
    client.join();
    ::close(fds[0]);
  }
}

// A connection parked between messages takes in whatever has arrived and
// hands back whole messages, however the bytes were cut (inside a header,
// a mask, a payload; several messages in one read; pings between the
// fragments), and fails on a message too large for its small buffer and at
// the end of the stream.
TEST(WebSocket, ParkedReadsAssembleMessagesFromWhateverHasArrived) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int pieces;
    size_t step;
  } cases[] = {
      {"every byte on its own", {0, 1, 9, 125, 126, 300, 4096}, 3, 1},
      {"seven bytes at a time", {5, 200, 4000, 17, 126, 0}, 2, 7},
      {"all at once", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4096, 11}, 1, 1 << 16},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    net::WebSocketConn host(std::make_unique<net::TcpStream>(fds[1]), net::WebSocketOptions{.readLimit = 4096});
    host.markAuthenticated();
    Script sc = clientScript(c.sizes, c.pieces);
    RawClientEnd client(fds[0], sc.wire, c.step, /*shutAfter=*/true);
    for (size_t m = 0; m < sc.messages.size();) {
      auto got = host.readReady(std::chrono::steady_clock::now() + 5s);
      ASSERT_TRUE(got) << c.name << ", message " << m << ": " << got.error().message();
      if (!*got) {
        pollfd p{fds[1], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1) << c.name << ": nothing more came for message " << m;
        continue;
      }
      ASSERT_TRUE((*got)->data == sc.messages[m]) << c.name << ", message " << m;
      ++m;
    }
    // Then the end of the stream.
    for (;;) {
      auto got = host.readReady(std::chrono::steady_clock::now() + 5s);
      if (!got) break;
      ASSERT_FALSE(*got) << c.name << ": a message after the last";
      pollfd p{fds[1], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30000), 1);
    }
    host.close();
    client.join();
    ::close(fds[0]);
  }

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::WebSocketConn host(std::make_unique<net::TcpStream>(fds[1]), net::WebSocketOptions{.readLimit = 1 << 20});
  Script big = clientScript({9000}, 1);
  ASSERT_EQ(::write(fds[0], big.wire.data(), big.wire.size()), static_cast<ssize_t>(big.wire.size()));
  auto got = host.readReady(std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "websocket: read limit exceeded");
  ::close(fds[0]);
}

// A reader asking for a fixed head gets the message's first bytes there and
// the rest as data, whichever frames carry them; short messages fill only
// part of head.
TEST(WebSocket, HeadOfAMessageIsReadApart) {
  const std::vector<size_t> sizes = {0, 1, 8, 9, 10, 200, 70001, (1u << 20) + 3};
  for (int pieces : {1, 5}) {
    for (size_t headSize : {size_t{0}, size_t{9}}) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      Script sc = clientScript(sizes, pieces);
      // The first bytes arrive with the upgrade request, as the server
      // hands them over.
      const size_t early = 4099;
      std::string pending(sc.wire.begin(), sc.wire.begin() + early);
      net::WebSocketConn host(std::make_unique<net::TcpStream>(fds[1]), net::WebSocketOptions{}, pending);
      host.markAuthenticated();
      RawClientEnd client(fds[0], std::span(sc.wire).subspan(early), sc.wire.size());
      for (size_t m = 0; m < sizes.size(); ++m) {
        std::vector<uint8_t> head(headSize, 0xee);
        size_t headLen = 99;
        auto got = host.readMessage(head, headLen);
        ASSERT_TRUE(got) << got.error().message();
        const auto& want = sc.messages[m];
        size_t wantHead = std::min(headSize, want.size());
        ASSERT_EQ(headLen, wantHead) << "size " << want.size() << ", head " << headSize << ", pieces " << pieces;
        std::vector<uint8_t> joined(head.begin(), head.begin() + headLen);
        joined.insert(joined.end(), got->data.begin(), got->data.end());
        EXPECT_TRUE(joined == want) << "size " << want.size() << ", head " << headSize << ", pieces " << pieces;
      }
      host.close();
      client.join();
      ::close(fds[0]);
    }
  }
}

// The read limit counts the head too, and a peer that announces more than
// the limit is refused before any of it is read.
TEST(WebSocket, ReadLimitCountsTheWholeMessage) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::WebSocketConn host(std::make_unique<net::TcpStream>(fds[1]), net::WebSocketOptions{.readLimit = 100});
  Script ok = clientScript({100}, 2);
  Script over = clientScript({101}, 2);
  ASSERT_EQ(::write(fds[0], ok.wire.data(), ok.wire.size()), static_cast<ssize_t>(ok.wire.size()));
  ASSERT_EQ(::write(fds[0], over.wire.data(), over.wire.size()), static_cast<ssize_t>(over.wire.size()));
  std::array<uint8_t, 9> head;
  size_t headLen = 0;
  auto a = host.readMessage(head, headLen);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(headLen + a->data.size(), 100u);
  auto b = host.readMessage(head, headLen);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "websocket: read limit exceeded");
  ::close(fds[0]);
}

// A message sent from a scratch buffer arrives as it was, whichever side
// sends it (a client masks the buffer itself).
TEST(WebSocket, InPlaceWritesArriveAsSent) {
  const std::vector<size_t> sizes = {0, 1, 5, 126, 70000, (1u << 20) + 1, 3};
  for (bool fromClient : {true, false}) {
    Pair p;
    net::WebSocketConn& writer = fromClient ? *p.client : *p.host;
    net::WebSocketConn& reader = fromClient ? *p.host : *p.client;
    std::jthread writing([&] {
      for (size_t i = 0; i < sizes.size(); ++i) {
        auto scratch = pattern(sizes[i], static_cast<uint8_t>(i));
        EXPECT_TRUE(writer.writeMessageInPlace(net::kBinaryMessage, scratch));
      }
    });
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto got = reader.readMessage();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->data == pattern(sizes[i], static_cast<uint8_t>(i)))
          << "size " << sizes[i] << (fromClient ? " from the client" : " from the host");
    }
  }
}

// Two ends of a TCP connection on 127.0.0.1 with small buffers: little of
// what the server writes fits before the client reads.
struct LoopbackPair {
  int client = -1;
  int server = -1;
  LoopbackPair() {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd, 1), 0);
    EXPECT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    client = testing::connectFrom("127.0.0.1", ntohs(a.sin_port), 4096);
    server = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    int small = 4096;
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~LoopbackPair() { ::close(client); }  // the server end belongs to its stream
};

// A peer floods pings and never reads: the host's read still ends at its
// deadline. A peer that has not proved the password gets no pong at all; one
// that has gets pongs, written only within the time left before the deadline.
TEST(WebSocket, APingFloodCannotHoldTheReaderPastItsDeadline) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  for (bool authenticated : {false, true}) {
    SCOPED_TRACE(authenticated ? "authenticated" : "not authenticated");
    LoopbackPair tcp;
    ASSERT_GE(tcp.client, 0);
    ASSERT_GE(tcp.server, 0);
    net::WebSocketConn host(std::make_unique<net::TcpStream>(tcp.server), net::WebSocketOptions{});
    if (authenticated) host.markAuthenticated();
    host.setReadDeadline(Clock::now() + 300ms);
    auto reading = std::async(std::launch::async, [&] { return host.readMessage(); });
    auto flood = std::make_unique<testing::PingFlood>(tcp.client);
    // The limit only bounds a failing test; a stuck reader is then let go.
    const bool ended = reading.wait_for(30s) == std::future_status::ready;
    if (!ended) host.close();
    auto got = reading.get();
    ASSERT_TRUE(ended) << "the reader was still busy 30 s after its deadline";
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(net::kTimeoutError)) << got.error().message();
    flood.reset();
    // What the host answered, read off before the host's end closes.
    std::vector<uint8_t> answered;
    uint8_t buf[4096];
    for (ssize_t n; (n = ::recv(tcp.client, buf, sizeof buf, MSG_DONTWAIT)) > 0;) answered.insert(answered.end(), buf, buf + n);
    if (authenticated) {
      ASSERT_FALSE(answered.empty());
      EXPECT_EQ(answered[0], 0x8a) << "a pong";
    } else {
      EXPECT_TRUE(answered.empty()) << answered.size() << " bytes answered";
    }
  }
}

// Whether a thread of this process is asleep in the kernel (state S in
// /proc), as a reader waiting for bytes is.
bool threadSleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// A large payload whose direct read stops short, less than a buffer fill
// before its end: the reader waits for the rest through its small buffer,
// and the last bytes of the stream, sent only once it waits, wake it. (A
// low-water mark left from the large read made the wait one for more bytes
// than the message still owed: a peer that then sent nothing more, waiting
// for the answer, was never read.)
TEST(WebSocket, TheLastBytesOfALargeMessageWakeTheReader) {
  using namespace std::chrono_literals;
  const size_t kSize = 100 << 10;
  const size_t kTail = 10 << 10;  // well under a direct read
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  // Room for all but the tail before the host reads anything.
  int room = 1 << 20;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int peer = testing::connectFrom("127.0.0.1", ntohs(a.sin_port));
  ASSERT_GE(peer, 0);
  const int server = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  ASSERT_GE(server, 0);
  // The small read buffer (a peer not yet proved) takes the frame's head
  // and a little of the payload; the rest of what is there is one direct
  // read, which leaves the tail to the buffer.
  net::WebSocketConn host(std::make_unique<net::TcpStream>(server), net::WebSocketOptions{});
  Script sc = clientScript({kSize}, 1);
  const size_t first = sc.wire.size() - kTail;
  ASSERT_EQ(::send(peer, sc.wire.data(), first, MSG_NOSIGNAL), static_cast<ssize_t>(first));
  auto queued = [&] {
    int n = -1;
    ::ioctl(server, FIONREAD, &n);
    return n;
  };
  auto waitFor = [](auto done) {
    for (auto until = std::chrono::steady_clock::now() + 30s; !done() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return queued() == static_cast<int>(first); })) << queued() << " bytes there";

  std::atomic<pid_t> readerTid{0};
  auto reading = std::async(std::launch::async, [&] {
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    return host.readMessage();
  });
  // Everything sent so far is taken and the reader waits for more.
  const bool waiting = waitFor([&] { return readerTid != 0 && queued() == 0 && threadSleeping(readerTid); });
  if (!waiting) host.close();
  ASSERT_TRUE(waiting) << queued() << " bytes left unread";
  ASSERT_EQ(::send(peer, sc.wire.data() + first, kTail, MSG_NOSIGNAL), static_cast<ssize_t>(kTail));
  // The limit only bounds a failing test; a stuck reader is then let go.
  const bool ended = reading.wait_for(30s) == std::future_status::ready;
  if (!ended) host.close();
  auto got = reading.get();
  ::close(peer);
  ASSERT_TRUE(ended) << "the reader slept on with the message's last bytes there";
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->data == sc.messages[0]);
}

// A forwarder between two socket pairs, as the relay runs one: a raw client
// writes `wire` in pieces of `step` bytes to `in` (a host's end), whose
// pieces go out on `out`, read at `sink` as whole messages.
struct Forwarder {
  int inFds[2], outFds[2];
  std::unique_ptr<net::WebSocketConn> in, out, sink;
  uint64_t forwarded = 0;  // payload bytes written on
  Forwarder(size_t readLimit, bool authenticated, bool outIsClient) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, inFds), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, outFds), 0);
    in = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(inFds[1]),
                                              net::WebSocketOptions{.readLimit = readLimit});
    if (authenticated) in->markAuthenticated();
    out = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(outFds[0]),
                                               net::WebSocketOptions{.client = outIsClient});
    sink = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(outFds[1]),
                                                net::WebSocketOptions{.client = !outIsClient});
  }
  // Runs until a read or write fails, then closes `out` (the sink then reads
  // to the end of what came); returns the read's error.
  std::future<Error> run() {
    return std::async(std::launch::async, [this] {
      for (;;) {
        auto pieces = in->readPieces();
        if (!pieces) {
          out->close();
          return pieces.error();
        }
        for (const auto& p : *pieces) forwarded += p.payload.size();
        if (auto s = out->writePieces(*pieces); !s) {
          out->close();
          return s.error();
        }
      }
    });
  }
};

// Messages pass through a forwarder byte for byte however the stream cuts
// them (inside a header, a mask key, a payload; a large frame over many
// reads, the key running on from read to read), with pings between their
// fragments answered and not passed on, to a host's end and to a client's
// (which masks them afresh). Thousands of small messages in one read fill
// more than one batch of pieces.
TEST(WebSocketForward, MessagesPassFrameByFrameUnchanged) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int pieces;
    size_t step;
    bool authenticated;
    bool outIsClient;
  } cases[] = {
      {"split at every byte, small buffer", {0, 1, 9, 125, 126, 300, 70000}, 3, 1, false, false},
      {"many small and one large in big writes", {}, 1, 1 << 20, true, false},
      {"fragmented, pings between, odd writes, masked again", {}, 4, 4093, true, true},
      {"large frames over many reads", {(5u << 20) + 1, 3, (2u << 20) + 1}, 2, 65521, true, false},
  };
  std::vector<size_t> mixed;
  for (size_t i = 0; i < 2000; ++i) mixed.push_back(i % 257);
  mixed.push_back((3u << 20) + 7);
  for (size_t i = 0; i < 500; ++i) mixed.push_back((i * 7919) % 70000);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sizes.empty()) c.sizes = mixed;
    Forwarder f(32u << 20, c.authenticated, c.outIsClient);
    Script sc = clientScript(c.sizes, c.pieces);
    RawClientEnd client(f.inFds[0], sc.wire, c.step, true);
    auto ended = f.run();
    uint64_t total = 0;
    for (size_t m = 0; m < sc.messages.size(); ++m) {
      f.sink->setReadDeadline(std::chrono::steady_clock::now() + 30s);
      auto got = f.sink->readMessage();
      ASSERT_TRUE(got) << "message " << m << ": " << got.error().message();
      ASSERT_EQ(got->type, net::kBinaryMessage);
      ASSERT_TRUE(got->data == sc.messages[m]) << "message " << m << " of size " << sc.messages[m].size();
      total += got->data.size();
    }
    // The raw client's end of stream ends the forwarder; nothing else came.
    EXPECT_TRUE(ended.get().is(net::kClosedError));
    EXPECT_FALSE(f.sink->readMessage());
    EXPECT_EQ(f.forwarded, total);
    f.in->close();
    client.join();
    ::close(f.inFds[0]);
  }
}

// What a forwarder must refuse ends it with readMessage's error, after the
// messages before it have gone out, and without passing on a byte of the
// refused frame (a message over the read limit, counted over its
// fragments; a close; framing errors).
TEST(WebSocketForward, RefusedFramesEndItAfterWhatCameBefore) {
  const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  auto frame = [&](int op, bool fin, size_t n, uint8_t seed, bool masked = true) {
    auto payload = pattern(n, seed);
    return wireFrame(op, fin, payload, masked ? mask : nullptr);
  };
  const std::vector<uint8_t> closeCode = {0x03, 0xe8};
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> tail;  // frames after one whole 600-byte message
    uint64_t tailForwarded;                  // payload bytes of the tail passed on
    const char* error;
  } cases[] = {
      {"a message over the limit in its second fragment", {frame(2, false, 600, 1), frame(0, true, 401, 2)}, 600,
       "read limit exceeded"},
      {"one frame over the limit", {frame(2, true, 1001, 1)}, 0, "read limit exceeded"},
      {"a close", {frame(2, false, 7, 1), wireFrame(8, true, closeCode, mask)}, 7, "close 1000"},
      {"a continuation without a message", {frame(0, true, 5, 1)}, 0, "continuation without a message"},
      {"a new message inside a fragmented one", {frame(2, false, 5, 1), frame(1, true, 5, 2)}, 5,
       "new message inside a fragmented one"},
      {"a control frame of 126 bytes", {frame(9, true, 126, 1)}, 0, "invalid control frame"},
      {"a fragmented ping", {frame(9, false, 4, 1)}, 0, "invalid control frame"},
      {"an unmasked frame from a client", {frame(2, true, 5, 1, false)}, 0, "unmasked frame from client"},
      {"reserved bits", {[&] { auto f = frame(2, true, 5, 1); f[0] |= 0x40; return f; }()}, 0, "reserved bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Forwarder f(1000, true, false);
    const auto first = pattern(600, 9);
    std::vector<uint8_t> wire = wireFrame(2, true, first, mask);
    for (const auto& t : c.tail) wire.insert(wire.end(), t.begin(), t.end());
    RawClientEnd client(f.inFds[0], wire, wire.size());
    auto ended = f.run();
    f.sink->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    auto got = f.sink->readMessage();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->data == first);
    const Error e = ended.get();
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    EXPECT_EQ(f.forwarded, 600 + c.tailForwarded);
    EXPECT_FALSE(f.sink->readMessage());  // what was cut off never completes
    f.in->close();
    client.join();
    ::close(f.inFds[0]);
  }
}

}  // namespace
}  // namespace vormel::host
