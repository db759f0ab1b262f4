#include "net/websocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/core.h>

#include "base/crypto.h"
#include "net/wait.h"

namespace vormel::net {
namespace {

using Clock = std::chrono::steady_clock;

// Deadlines are stored in atomics as counts of the clock's own ticks, so the round trip is exact
// and time_point{} stays 0, meaning none.
int64_t toTicks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point fromTicks(int64_t v) { return Clock::time_point(Clock::duration(v)); }

Error timeoutError(std::string_view op) {
  return Error(fmt::format("{}: i/o timeout", op), &kTimeoutError);
}

}  // namespace

Status waitFd(int fd, short events, Clock::time_point deadline, std::string_view op,
              const std::atomic<bool>& shut) {
  for (;;) {
    if (shut.load()) return fail(Error(fmt::format("{}: use of closed network connection", op), &kClosedError));
    int timeoutMs = 1000;
    if (deadline != Clock::time_point{}) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail(timeoutError(op));
      // The cast cuts off part milliseconds, so one is added to keep poll from waking early: with
      // 5.7 ms left it waits 6, with 2500 ms left it waits 1000 and looks again.
      timeoutMs = static_cast<int>(std::min<int64_t>(left.count() + 1, 1000));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(posixError(op, errno));
    }
    // Errors and hang-ups count as ready too, and the caller's next I/O call reports them. A
    // result of 0 just ends one slice of waiting.
    if (r > 0) return {};
  }
}

// --- TcpStream ------------------------------------------------------------

TcpStream::TcpStream(int fd) : fd_(fd) {
  // Takes ownership of fd. Non-blocking mode lets the I/O loops try first and then wait in waitFd,
  // where the deadline and shut_ are checked.
  int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

TcpStream::~TcpStream() { ::close(fd_); }

Result<std::unique_ptr<TcpStream>> TcpStream::dial(const std::string& hostPort,
                                                   std::chrono::milliseconds timeout) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("dial {}: missing port", hostPort));
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("dial {}: {}", hostPort, gai_strerror(rc)));
  Error last(fmt::format("dial {}: no address", hostPort));
  auto deadline = Clock::now() + timeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = posixError("socket", errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = posixError(fmt::format("dial {}", hostPort), errno);
      ::close(fd);
      continue;
    }
    std::atomic<bool> never{false};
    auto ready = waitFd(fd, POLLOUT, deadline, "dial " + hostPort, never);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (ready) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (!ready || soErr != 0) {
      last = ready ? posixError(fmt::format("dial {}", hostPort), soErr) : ready.error();
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    // Writes go out whole (a frame's header with its payload, a TLS record):
    // a small one must not wait for the peer's delayed ACK of the last.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TcpStream>(fd);
  }
  ::freeaddrinfo(res);
  return fail(last);
}

// Receives before polling, so data already there costs one system call. A closing peer and a local
// shutdown both give kClosedError.
Result<size_t> TcpStream::readSome(uint8_t* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    if (shut_.load()) return fail(Error("read: use of closed network connection", &kClosedError));
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return fail(Error("EOF", &kClosedError));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(posixError("read", errno));
    if (auto w = waitFd(fd_, POLLIN, deadline, "read", shut_); !w) return fail(w.error());
  }
}

void TcpStream::setReadLowWater(size_t bytes) {
  bytes = std::clamp<size_t>(bytes, 1, INT_MAX);
  if (bytes == lowWater_) return;
  int v = static_cast<int>(bytes);
  // On failure the default stays: reads only wake more often.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0) lowWater_ = bytes;
}

Status TcpStream::writeAll(std::span<const std::span<const uint8_t>> parts,
                           Clock::time_point deadline) {
  // On the stack for the usual few parts: a write costs no allocation.
  constexpr size_t kInline = 64;
  std::array<iovec, kInline> inlineIov;
  std::vector<iovec> manyIov(parts.size() > kInline ? parts.size() : 0);
  std::span<iovec> all = parts.size() > kInline ? std::span(manyIov) : std::span(inlineIov);
  size_t count = 0;
  for (auto p : parts) {
    if (!p.empty()) all[count++] = {const_cast<uint8_t*>(p.data()), p.size()};
  }
  std::span<iovec> iov = all.first(count);
  size_t idx = 0;
  while (idx < iov.size()) {
    if (shut_.load()) return fail(Error("write: use of closed network connection", &kClosedError));
    msghdr msg{};
    msg.msg_iov = iov.data() + idx;
    msg.msg_iovlen = std::min<size_t>(iov.size() - idx, IOV_MAX);
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(posixError("write", errno));
      if (auto w = waitFd(fd_, POLLOUT, deadline, "write", shut_); !w) return fail(w.error());
      continue;
    }
    size_t left = static_cast<size_t>(r);
    while (idx < iov.size() && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (left > 0) {
      iov[idx].iov_base = static_cast<uint8_t*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return {};
}

void TcpStream::shutdown() {
  // The descriptor stays open until the destructor: closing it here would free its number for
  // reuse while another thread may still be polling it.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// --- WebSocketConn --------------------------------------------------------

namespace {
// A read from the buffer alone ran out of bytes (readReady).
constexpr ErrorTag kMoreBytes{"more bytes needed"};
constexpr int kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9,
              kOpPong = 10;

// Writes a frame's head up to its mask key (which the caller appends when
// mask is set) into hdr (at least 10 bytes) and returns its length.
size_t putFrameHead(uint8_t* hdr, bool fin, int opcode, bool mask, size_t len) {
  size_t h = 0;
  hdr[h++] = static_cast<uint8_t>((fin ? 0x80 : 0) | opcode);
  const uint8_t maskBit = mask ? 0x80 : 0;
  if (len < 126) {
    hdr[h++] = static_cast<uint8_t>(maskBit | len);
  } else if (len <= 0xffff) {
    hdr[h++] = maskBit | 126;
    hdr[h++] = static_cast<uint8_t>(len >> 8);
    hdr[h++] = static_cast<uint8_t>(len);
  } else {
    hdr[h++] = maskBit | 127;
    for (int b = 7; b >= 0; --b) hdr[h++] = static_cast<uint8_t>(uint64_t(len) >> (8 * b));
  }
  return h;
}

// dst[i] = src[i] ^ key[i & 3] (dst may be src), eight bytes at a time: a
// byte loop over a multi-megabyte chunk costs more than its encryption.
void xorMask(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4]) {
  uint8_t k8[8];
  // The key is laid out twice in one word. As 8 is a multiple of 4, the tail loop resumes at
  // key[0]: 11 bytes take one word, then i = 8, 9 and 10. memcpy allows unaligned pointers.
  for (int i = 0; i < 8; ++i) k8[i] = key[i & 3];
  uint64_t k;
  std::memcpy(&k, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}
}  // namespace

// pending holds bytes already taken from the stream. They sit in rbuf_ as if just read, so
// readExact uses them before it touches the stream.
WebSocketConn::WebSocketConn(std::unique_ptr<ByteStream> stream, WebSocketOptions options,
                             std::string pending)
    : stream_(std::move(stream)),
      options_(options),
      rbuf_(pending.begin(), pending.end()),
      rend_(pending.size()) {}

WebSocketConn::~WebSocketConn() = default;

// A read already waiting keeps the deadline it started with; the new one applies from the next
// stream read.
void WebSocketConn::setReadDeadline(Clock::time_point t) { readDeadline_.store(toTicks(t)); }
void WebSocketConn::setWriteDeadline(Clock::time_point t) { writeDeadline_.store(toTicks(t)); }
// Assigned without a lock, while readMessage calls it on the reading thread, so set it before
// reading starts.
void WebSocketConn::setPongHandler(std::function<void()> handler) { pongHandler_ = std::move(handler); }

void WebSocketConn::markAuthenticated() {
  if (!authenticated_.exchange(true) && authenticatedHook_) {
    authenticatedHook_();
    authenticatedHook_ = nullptr;  // what it held (an admission slot) is given back
  }
}

void WebSocketConn::close() {
  // Sends no close frame and does not take writeMu_, which a blocked write may hold; the stream's
  // shutdown is what ends that write.
  closed_.store(true);
  stream_->shutdown();
}

bool WebSocketConn::peerTrusted() const { return options_.client || authenticated_.load(); }

// The read deadline is absolute: a stream that always has bytes ready (a
// peer flooding control frames) would otherwise never make a read wait, and
// so never fail at the deadline. Past it, no further read is started.
Result<size_t> WebSocketConn::readStream(uint8_t* buf, size_t n) {
  const auto deadline = fromTicks(readDeadline_.load());
  if (deadline != Clock::time_point{} && Clock::now() >= deadline) return fail(timeoutError("read"));
  return stream_->readSome(buf, n, deadline);
}

// Called with the buffer empty: refills it with one read.
Status WebSocketConn::fillBuffer() {
  rpos_ = rend_ = 0;
  const size_t want = !options_.smallReads && peerTrusted() ? kReadBuffer : kSmallReadBuffer;
  if (rbuf_.size() != want) std::vector<uint8_t>(want).swap(rbuf_);
  auto r = readStream(rbuf_.data(), rbuf_.size());
  if (!r) return fail(r.error());
  rend_ = *r;
  return {};
}

// A control frame's answer (pong, close) is written by the reader, which
// must still be back at its read deadline: the answer gets no more than the
// time left before it (with none set, the write deadline as for any write).
Clock::time_point WebSocketConn::replyDeadline() const {
  const int64_t read = readDeadline_.load();
  return fromTicks(read != 0 ? read : writeDeadline_.load());
}

Status WebSocketConn::readExact(uint8_t* buf, size_t n) {
  // Reads of at least this size skip the buffer: one copy from the stream
  // to the destination instead of two.
  constexpr size_t kDirectRead = 64 << 10;
  struct LowWater {
    ByteStream& s;
    bool set = false;
    void want(size_t bytes) {
      s.setReadLowWater(std::min(bytes, kReadLowWater));
      set = true;
    }
    void drop() {
      if (set) s.setReadLowWater(1);
      set = false;
    }
    ~LowWater() { drop(); }
  } lowWater{*stream_};
  while (n > 0) {
    if (rpos_ < rend_) {
      size_t k = std::min(n, rend_ - rpos_);
      std::memcpy(buf, rbuf_.data() + rpos_, k);
      rpos_ += k;
      buf += k;
      n -= k;
      continue;
    }
    if (bufferOnly_) return fail(Error("websocket: more bytes needed", &kMoreBytes));
    if (n < kDirectRead) {
      // A direct read that stopped short leaves its mark behind, which may
      // be more than is still owed: the peer may send nothing more.
      lowWater.drop();
      if (auto s = fillBuffer(); !s) return s;
      continue;
    }
    lowWater.want(n);  // never more than the message still owes
    auto r = readStream(buf, n);
    if (!r) return fail(r.error());
    buf += *r;
    n -= *r;
  }
  return {};
}

Result<Message> WebSocketConn::readMessage() {
  size_t headLen = 0;
  return readMessage({}, headLen);
}

Result<Message> WebSocketConn::readMessage(std::span<uint8_t> head, size_t& headLen) {
  Message msg;
  headLen = 0;
  bool inMessage = false;
  for (;;) {
    uint8_t hdr[2];
    if (auto s = readExact(hdr, 2); !s) return fail(s.error());
    bool fin = hdr[0] & 0x80;
    int opcode = hdr[0] & 0x0f;
    bool masked = hdr[1] & 0x80;
    uint64_t len = hdr[1] & 0x7f;
    if (hdr[0] & 0x70) return fail("websocket: unexpected reserved bits");
    if (len == 126) {
      uint8_t ext[2];
      if (auto s = readExact(ext, 2); !s) return fail(s.error());
      len = (uint64_t(ext[0]) << 8) | ext[1];
    } else if (len == 127) {
      uint8_t ext[8];
      if (auto s = readExact(ext, 8); !s) return fail(s.error());
      len = 0;
      for (uint8_t b : ext) len = (len << 8) | b;
    }
    // Clients must mask; servers must not.
    if (masked == options_.client) {
      return fail(options_.client ? "websocket: masked frame from server"
                                  : "websocket: unmasked frame from client");
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (auto s = readExact(mask, 4); !s) return fail(s.error());
    }
    bool control = opcode >= 8;
    if (control && (len > 125 || !fin)) return fail("websocket: invalid control frame");
    if (control) {
      std::vector<uint8_t> controlPayload(len);
      if (auto s = readExact(controlPayload.data(), len); !s) return fail(s.error());
      if (masked) xorMask(controlPayload.data(), controlPayload.data(), len, mask);
      if (auto s = handleControl(opcode, controlPayload); !s) return fail(s.error());
      if (!inMessage) resumeAt_ = rpos_;  // answered: a retry starts after it
      continue;
    }
    if (opcode == kOpContinuation && !inMessage) return fail("websocket: continuation without a message");
    if (opcode != kOpContinuation && inMessage) return fail("websocket: new message inside a fragmented one");
    if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary) {
      return fail(fmt::format("websocket: unknown opcode {}", opcode));
    }
    const size_t have = headLen + msg.data.size();
    if (len > options_.readLimit || have + len > options_.readLimit) {
      return fail("websocket: read limit exceeded");
    }
    // The message's first bytes fill head, whichever frames carry them.
    const size_t toHead = std::min<uint64_t>(len, head.size() - headLen);
    if (toHead > 0) {
      uint8_t* dst = head.data() + headLen;
      if (auto s = readExact(dst, toHead); !s) return fail(s.error());
      if (masked) xorMask(dst, dst, toHead, mask);
      headLen += toHead;
    }
    // The buffer grows as bytes arrive: a peer that announces a large frame
    // and sends nothing commits no memory for it.
    const size_t rest = len - toHead;
    const size_t offset = msg.data.size();
    // A peer that has proved the password gets the whole frame's room at
    // once: growing by steps copies what came so far at every doubling.
    if (authenticated_.load()) msg.data.reserve(offset + rest);
    constexpr size_t kGrowStep = 1 << 20;
    for (size_t got = 0; got < rest;) {
      size_t step = std::min<size_t>(kGrowStep, rest - got);
      msg.data.resize(offset + got + step);
      if (auto s = readExact(msg.data.data() + offset + got, step); !s) return fail(s.error());
      got += step;
    }
    if (masked && rest > 0) {
      // The key runs on from where head left off.
      uint8_t rotated[4];
      for (size_t i = 0; i < 4; ++i) rotated[i] = mask[(toHead + i) & 3];
      xorMask(msg.data.data() + offset, msg.data.data() + offset, rest, rotated);
    }
    if (opcode != kOpContinuation) msg.type = opcode == kOpText ? kTextMessage : kBinaryMessage;
    inMessage = true;
    if (fin) return msg;
  }
}

Status WebSocketConn::handleControl(int opcode, std::span<uint8_t> payload) {
  if (opcode == kOpPing) {
    // A peer that has not proved the password is not answered: its
    // pongs, left unread, would fill the socket and hold the reader in
    // a write past the deadline it has to prove the password by.
    if (peerTrusted()) {
      std::span<const uint8_t> parts[1] = {payload};
      (void)writeFrame(kOpPong, parts, {}, replyDeadline());
    }
    return {};
  }
  if (opcode == kOpPong) {
    if (pongHandler_) pongHandler_();
    return {};
  }
  if (opcode == kOpClose) {
    int code = payload.size() >= 2 ? (payload[0] << 8) | payload[1] : 1005;
    std::span<const uint8_t> parts[1] = {std::span<const uint8_t>(payload).first(std::min<size_t>(2, payload.size()))};
    (void)writeFrame(kOpClose, parts, {}, replyDeadline());
    return fail(Error(fmt::format("websocket: close {}", code), &kClosedError));
  }
  return fail(fmt::format("websocket: unknown opcode {}", opcode));
}

struct WebSocketConn::FrameHead {
  bool fin;
  int opcode;
  bool masked;
  uint64_t len;
  uint8_t mask[4];
  size_t size;  // of the header itself
};

// The header at rbuf_[rpos_] when all of it is in (nullopt: more bytes
// needed); nothing is taken from the buffer.
Result<std::optional<WebSocketConn::FrameHead>> WebSocketConn::parseHead() {
  const uint8_t* p = rbuf_.data() + rpos_;
  const size_t have = rend_ - rpos_;
  if (have < 2) return std::optional<FrameHead>();
  FrameHead h{};
  h.fin = p[0] & 0x80;
  h.opcode = p[0] & 0x0f;
  h.masked = p[1] & 0x80;
  if (p[0] & 0x70) return fail("websocket: unexpected reserved bits");
  if (h.masked == options_.client) {
    return fail(options_.client ? "websocket: masked frame from server" : "websocket: unmasked frame from client");
  }
  const uint64_t len7 = p[1] & 0x7f;
  const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.size = 2 + ext + (h.masked ? 4 : 0);
  if (have < h.size) return std::optional<FrameHead>();
  h.len = len7;
  if (ext > 0) {
    h.len = 0;
    for (size_t i = 0; i < ext; ++i) h.len = (h.len << 8) | p[2 + i];
  }
  if (h.masked) std::memcpy(h.mask, p + 2 + ext, 4);
  return std::optional<FrameHead>(h);
}

Result<std::span<const FramePiece>> WebSocketConn::readPieces() {
  pieces_.clear();
  PieceState& st = piece_;
  auto ready = [&] { return std::span<const FramePiece>(pieces_); };
  // Room for more bytes from the stream, once everything returned has been
  // used: what is left (part of a header) moves to the front.
  auto takeIn = [&]() -> Status {
    if (rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    const bool large = !options_.smallReads && peerTrusted();
    // A frame larger than the usual buffer moves through a larger one, once
    // one comes (kept from then on): one read and one write per megabyte
    // instead of four. Connections of smaller messages keep the usual size.
    size_t want = large ? kReadBuffer : kSmallReadBuffer;
    if (large && (rbuf_.size() >= kForwardBuffer || (st.inFrame && st.frameLeft > kReadBuffer))) want = kForwardBuffer;
    if (rbuf_.size() != want && rend_ <= want) rbuf_.resize(want);
    // Inside a large frame, wait for a good part of it rather than waking
    // (and writing a frame on) for every segment; never for more than the
    // frame still owes, nor past the read deadline.
    stream_->setReadLowWater(large && st.inFrame ? std::min<uint64_t>(st.frameLeft, kReadLowWater) : 1);
    auto r = readStream(rbuf_.data() + rend_, rbuf_.size() - rend_);
    if (!r) return fail(r.error());
    rend_ += *r;
    return {};
  };
  while (pieces_.size() < kMaxPieces) {
    if (st.inFrame) {
      const size_t avail = rend_ - rpos_;
      if (avail == 0 && st.frameLeft > 0) {
        if (!pieces_.empty()) return ready();
        if (auto s = takeIn(); !s) return fail(s.error());
        continue;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(avail, st.frameLeft));
      uint8_t* at = rbuf_.data() + rpos_;
      if (st.masked && k > 0) {
        // The key runs on from where the frame's last piece left off.
        uint8_t rotated[4];
        for (size_t i = 0; i < 4; ++i) rotated[i] = st.mask[(st.maskAt + i) & 3];
        xorMask(at, at, k, rotated);
      }
      st.maskAt += k;
      st.frameLeft -= k;
      rpos_ += k;
      const bool ends = st.frameLeft == 0 && st.frameFin;
      pieces_.push_back({st.nextOpcode, ends, std::span<uint8_t>(at, k)});
      st.nextOpcode = kOpContinuation;
      if (st.frameLeft == 0) st.inFrame = false;
      if (ends) {
        st.inMessage = false;
        st.messageBytes = 0;
      }
      continue;
    }
    auto head = parseHead();
    if (!head) {
      if (!pieces_.empty()) return ready();
      return fail(head.error());
    }
    if (!*head) {
      if (!pieces_.empty()) return ready();
      if (auto s = takeIn(); !s) return fail(s.error());
      continue;
    }
    const FrameHead& h = **head;
    // Errors leave the frame in the buffer: pieces before it go out first,
    // the next call fails on it.
    Status bad;
    const bool control = h.opcode >= 8;
    if (control && (h.len > 125 || !h.fin)) {
      bad = fail("websocket: invalid control frame");
    } else if (!control && h.opcode == kOpContinuation && !st.inMessage) {
      bad = fail("websocket: continuation without a message");
    } else if (!control && h.opcode != kOpContinuation && st.inMessage) {
      bad = fail("websocket: new message inside a fragmented one");
    } else if (!control && h.opcode != kOpContinuation && h.opcode != kOpText && h.opcode != kOpBinary) {
      bad = fail(fmt::format("websocket: unknown opcode {}", h.opcode));
    } else if (!control && (h.len > options_.readLimit || st.messageBytes + h.len > options_.readLimit)) {
      bad = fail("websocket: read limit exceeded");
    }
    if (!bad) {
      if (!pieces_.empty()) return ready();
      return fail(bad.error());
    }
    if (control) {
      // Answered here, never passed on; only whole in the buffer.
      if (rend_ - rpos_ < h.size + h.len) {
        if (!pieces_.empty()) return ready();
        if (auto s = takeIn(); !s) return fail(s.error());
        continue;
      }
      if (!pieces_.empty()) return ready();  // what came before it goes out first
      uint8_t* payload = rbuf_.data() + rpos_ + h.size;
      if (h.masked) xorMask(payload, payload, h.len, h.mask);
      rpos_ += h.size + h.len;
      if (auto s = handleControl(h.opcode, std::span<uint8_t>(payload, h.len)); !s) return fail(s.error());
      continue;
    }
    rpos_ += h.size;
    if (h.opcode != kOpContinuation) st.nextOpcode = h.opcode;
    st.inMessage = true;
    st.messageBytes += h.len;
    st.inFrame = true;
    st.frameLeft = h.len;
    st.frameFin = h.fin;
    st.masked = h.masked;
    std::memcpy(st.mask, h.mask, 4);
    st.maskAt = 0;
  }
  return ready();
}

Status WebSocketConn::writePieces(std::span<const FramePiece> pieces) {
  if (pieces.empty()) return {};
  constexpr size_t kHead = 14;
  std::lock_guard lock(writeMu_);
  if (closed_.load()) return fail(Error("write: use of closed network connection", &kClosedError));
  if (writeBroken_) return fail("write: connection broken by an earlier failed write");
  pieceHeads_.resize(pieces.size() * kHead);
  pieceParts_.clear();
  std::array<uint8_t, 4 * kMaxPieces> keys{};
  const bool mask = options_.client;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (mask && i % kMaxPieces == 0) {
      // A fresh key for every frame, drawn kMaxPieces at a time.
      const size_t n = std::min(pieces.size() - i, kMaxPieces);
      if (auto st = crypto::randomBytes(std::span(keys).first(4 * n)); !st) {
        return fail(Error::wrap("websocket mask", st.error()));
      }
    }
    const FramePiece& p = pieces[i];
    const size_t len = p.payload.size();
    uint8_t* hdr = pieceHeads_.data() + i * kHead;
    size_t h = putFrameHead(hdr, p.fin, p.opcode, mask, len);
    if (mask) {
      const uint8_t* key = keys.data() + 4 * (i % kMaxPieces);
      std::memcpy(hdr + h, key, 4);
      h += 4;
      xorMask(p.payload.data(), p.payload.data(), len, key);
    }
    pieceParts_.push_back({hdr, h});
    pieceParts_.push_back(p.payload);
  }
  auto s = stream_->writeAll(pieceParts_, fromTicks(writeDeadline_.load()));
  if (!s) writeBroken_ = true;
  return s;
}

Result<std::optional<Message>> WebSocketConn::readReady(Clock::time_point replyBy) {
  // A time already past, which is not "no deadline": a read that would
  // wait fails at once instead.
  constexpr Clock::time_point kNoWait{Clock::duration(1)};
  readDeadline_.store(toTicks(replyBy));
  if (rbuf_.size() < kParkedReadBuffer) rbuf_.resize(kParkedReadBuffer);
  for (;;) {
    bufferOnly_ = true;
    resumeAt_ = rpos_;
    auto m = readMessage();
    bufferOnly_ = false;
    if (m) return std::optional<Message>(std::move(*m));
    if (!m.error().is(kMoreBytes)) return fail(m.error());
    // Not all there yet: keep what came, at the front, and take in more.
    rpos_ = resumeAt_;
    if (rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    if (rend_ == rbuf_.size()) return fail("websocket: read limit exceeded");
    auto r = stream_->readSome(rbuf_.data() + rend_, rbuf_.size() - rend_, kNoWait);
    if (!r) {
      if (!r.error().is(kTimeoutError)) return fail(r.error());
      // Nothing more for now: an idle connection keeps no buffer.
      if (rend_ == 0) std::vector<uint8_t>().swap(rbuf_);
      return std::optional<Message>();
    }
    rend_ += *r;
  }
}

// scratch, when given, is the whole payload (parts is empty) and may be
// masked in place. The frame must be on the wire by deadline.
Status WebSocketConn::writeFrame(int opcode, std::span<const std::span<const uint8_t>> parts,
                                 std::span<uint8_t> scratch, Clock::time_point deadline) {
  std::span<const uint8_t> scratchPart[1] = {scratch};
  if (!scratch.empty()) parts = scratchPart;
  size_t len = 0;
  for (auto p : parts) len += p.size();
  uint8_t hdr[14];
  size_t h = putFrameHead(hdr, true, opcode, options_.client, len);
  std::vector<std::span<const uint8_t>> out;
  out.reserve(parts.size() + 1);
  std::lock_guard lock(writeMu_);
  if (closed_.load()) return fail(Error("write: use of closed network connection", &kClosedError));
  if (writeBroken_) return fail("write: connection broken by an earlier failed write");
  if (options_.client) {
    uint8_t key[4];
    if (auto st = crypto::randomBytes(key); !st) return fail(Error::wrap("websocket mask", st.error()));
    std::memcpy(hdr + h, key, 4);
    h += 4;
    if (!scratch.empty()) {
      xorMask(scratch.data(), scratch.data(), scratch.size(), key);
      out.push_back({hdr, h});
      out.push_back(scratch);
      auto s = stream_->writeAll(out, deadline);
      if (!s) writeBroken_ = true;
      return s;
    }
    // Masked into a buffer kept for the next frame (the key restarts at
    // every part's offset modulo 4).
    if (maskBuf_.size() < len) maskBuf_.resize(len);
    size_t at = 0;
    for (auto p : parts) {
      uint8_t rotated[4];
      for (int i = 0; i < 4; ++i) rotated[i] = key[(at + i) & 3];
      xorMask(maskBuf_.data() + at, p.data(), p.size(), rotated);
      at += p.size();
    }
    out.push_back({hdr, h});
    out.push_back({maskBuf_.data(), len});
  } else {
    out.push_back({hdr, h});
    for (auto p : parts) out.push_back(p);
  }
  auto s = stream_->writeAll(out, deadline);
  if (!s) writeBroken_ = true;
  if (maskBuf_.size() > kKeptMaskBuffer && len * 4 < maskBuf_.size()) {
    maskBuf_.clear();
    maskBuf_.shrink_to_fit();
  }
  return s;
}

Status WebSocketConn::writeMessage(int type, std::span<const std::span<const uint8_t>> parts) {
  if (type != kTextMessage && type != kBinaryMessage) {
    return fail(fmt::format("websocket: bad message type {}", type));
  }
  return writeFrame(type == kTextMessage ? kOpText : kOpBinary, parts, {}, fromTicks(writeDeadline_.load()));
}

Status WebSocketConn::writeMessageInPlace(int type, std::span<uint8_t> data) {
  if (data.empty()) return writeMessage(type, std::span<const uint8_t>());
  if (type != kTextMessage && type != kBinaryMessage) {
    return fail(fmt::format("websocket: bad message type {}", type));
  }
  return writeFrame(type == kTextMessage ? kOpText : kOpBinary, {}, data, fromTicks(writeDeadline_.load()));
}

Status WebSocketConn::ping() { return writeFrame(kOpPing, {}, {}, fromTicks(writeDeadline_.load())); }

// --- handshakes -----------------------------------------------------------

std::string webSocketAccept(std::string_view key) {
  // The 20-byte SHA-1 digest becomes 28 base64 characters. The client computes the same text from
  // its key to check the server's reply.
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(in.data(), in.size(), digest, &dlen, EVP_sha1(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(dlen));
  return std::string(reinterpret_cast<char*>(b64), n);
}

namespace {
std::string headerValue(std::string_view head, std::string_view name) {
  // Takes the first line with this name in any letter case and trims its value. A missing header
  // and an empty one both give an empty string.
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    auto colon = line.find(':');
    // Comparing the colon's position with the name's length rules out longer and shorter names and
    // keeps std::equal inside the line.
    if (colon != std::string_view::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = eol + 2;
  }
  return {};
}
}  // namespace

Result<std::unique_ptr<WebSocketConn>> dialWebSocket(const std::string& hostPort,
                                                     const std::string& path,
                                                     std::chrono::milliseconds timeout,
                                                     size_t readLimit) {
  // Fixed before dialling, so time spent connecting leaves less for the upgrade.
  auto deadline = Clock::now() + timeout;
  auto stream = TcpStream::dial(hostPort, timeout);
  if (!stream) return fail(stream.error());
  return upgradeWebSocketClient(std::move(*stream), hostPort, path, deadline, readLimit);
}

Result<std::unique_ptr<WebSocketConn>> upgradeWebSocketClient(std::unique_ptr<ByteStream> stream,
                                                              const std::string& hostHeader,
                                                              const std::string& path,
                                                              Clock::time_point deadline,
                                                              size_t readLimit) {
  uint8_t nonce[16];
  if (auto st = crypto::randomBytes(nonce); !st) return fail(Error::wrap("websocket key", st.error()));
  unsigned char key[32];
  int klen = EVP_EncodeBlock(key, nonce, sizeof nonce);
  std::string keyText(reinterpret_cast<char*>(key), klen);
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      path, hostHeader, keyText);
  std::span<const uint8_t> parts[1] = {{reinterpret_cast<const uint8_t*>(req.data()), req.size()}};
  if (auto s = stream->writeAll(parts, deadline); !s) return fail(Error::wrap("websocket upgrade", s.error()));
  std::string buf;
  size_t end;
  for (;;) {
    end = buf.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (buf.size() > 65536) return fail("websocket upgrade: response header too large");
    uint8_t tmp[4096];
    auto r = stream->readSome(tmp, sizeof tmp, deadline);
    if (!r) return fail(Error::wrap("websocket upgrade", r.error()));
    buf += textOf({tmp, *r});
  }
  std::string head = buf.substr(0, end + 2);
  std::string rest = buf.substr(end + 4);
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    return fail(fmt::format("websocket upgrade: {}", head.substr(0, head.find("\r\n"))));
  }
  if (headerValue(head, "Sec-WebSocket-Accept") != webSocketAccept(keyText)) {
    return fail("websocket upgrade: bad Sec-WebSocket-Accept");
  }
  WebSocketOptions opts;
  opts.client = true;
  opts.readLimit = readLimit;
  return std::make_unique<WebSocketConn>(std::move(stream), opts, std::move(rest));
}

void tuneTCPSocket(MessageConn& conn) {
  auto* ws = dynamic_cast<WebSocketConn*>(&conn);
  // Best effort: other connection types and streams without a socket are left alone, and a failed
  // option is ignored. tcpFd also reaches the socket beneath a TLS stream.
  if (ws == nullptr) return;
  int fd = ws->stream().tcpFd();
  if (fd < 0) return;
  // TCP_NODELAY lets small frames go out at once instead of waiting for earlier data to be
  // acknowledged.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int sndbuf = 131072;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

}  // namespace vormel::net
