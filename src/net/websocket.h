// WebSocket connections (RFC 6455) over a byte stream, as whole messages.
//
// The framing is our own rather than a library's so that reads and writes
// have real deadlines, a reader and several writers can share one
// connection (writers, including the automatic pong, are serialised by one
// mutex), and close() from any thread ends blocked calls at once.
//
// Deadlines are absolute: past the read deadline no read starts, however
// busy the peer keeps the stream, and the reader's own answers to control
// frames get only the time left before it. A server answers pings only once
// the peer has proved the password (markAuthenticated), so that a stranger
// cannot hold the reader in a write it never reads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/message_conn.h"

namespace vormel::net {

// A bidirectional byte stream with deadlines; the TCP socket here, TLS later.
class ByteStream {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ByteStream() = default;
  // Reads at least one byte (up to n). Fails on end of stream, error or when
  // the deadline (time_point{} = none) passes.
  virtual Result<size_t> readSome(uint8_t* buf, size_t n, Clock::time_point deadline) = 0;
  // Writes everything or fails.
  virtual Status writeAll(std::span<const std::span<const uint8_t>> parts,
                          Clock::time_point deadline) = 0;
  virtual void shutdown() = 0;  // ends blocked calls; safe from any thread
  virtual int tcpFd() const { return -1; }
  // A blocked read waits until `bytes` are there rather than waking for
  // each segment that arrives (1: the default); streams that cannot (TLS)
  // ignore it.
  virtual void setReadLowWater(size_t) {}
};

// A connected TCP socket (owned).
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(int fd);
  ~TcpStream() override;
  static Result<std::unique_ptr<TcpStream>> dial(const std::string& hostPort,
                                                 std::chrono::milliseconds timeout);
  Result<size_t> readSome(uint8_t* buf, size_t n, Clock::time_point deadline) override;
  Status writeAll(std::span<const std::span<const uint8_t>> parts,
                  Clock::time_point deadline) override;
  void shutdown() override;
  int tcpFd() const override { return fd_; }
  void setReadLowWater(size_t bytes) override;

 private:
  int fd_;
  size_t lowWater_ = 1;
  std::atomic<bool> shut_{false};
};

inline constexpr ErrorTag kTimeoutError{"i/o timeout"};
inline constexpr ErrorTag kClosedError{"closed"};

// Tuning of a WebSocket: read limit and role.
struct WebSocketOptions {
  bool client = false;                 // clients mask their frames
  size_t readLimit = 32u << 20;        // largest message accepted
  bool smallReads = false;             // keep the small read buffer even once authenticated
};

// A data frame's bytes on their way through a forwarder (the relay): what
// arrived of one frame's payload, unmasked in place in the reading
// connection's buffer.
struct FramePiece {
  int opcode = 0;  // what the piece goes out as: text (1), binary (2) or continuation (0)
  bool fin = false;  // the piece ends its message
  std::span<uint8_t> payload;
};

class WebSocketConn final : public MessageConn {
 public:
  // `pending` holds bytes already read from the stream past the HTTP upgrade.
  WebSocketConn(std::unique_ptr<ByteStream> stream, WebSocketOptions options,
                std::string pending = {});
  ~WebSocketConn() override;

  Result<Message> readMessage() override;
  // Reads one message whose first bytes (up to head.size()) go to head and
  // the rest to the returned data; headLen gets how many went to head. A
  // reader that parses a fixed header in front of a large body takes the
  // body without moving it.
  Result<Message> readMessage(std::span<uint8_t> head, size_t& headLen);
  // For a connection parked on a Poller: takes in what the stream has ready
  // without waiting and returns the next whole message once it is all in
  // (control frames on the way are answered as readMessage answers them,
  // by replyBy); nullopt when the stream has nothing more for now. Call it
  // until it returns nullopt before parking the connection again. For
  // connections of small messages (control channels, hellos): a message
  // whose frames do not fit twice the small read buffer fails as over the
  // read limit.
  Result<std::optional<Message>> readReady(Clock::time_point replyBy);
  Status writeMessage(int type, std::span<const std::span<const uint8_t>> parts) override;
  using MessageConn::writeMessage;
  // Forwarding frame by frame, for a connection read only this way from a
  // message boundary on: waits until bytes come (up to the read deadline),
  // then returns the pieces of data frames that are in, unmasked in place in
  // the read buffer and valid until the next call. A frame that a read
  // splits comes as several pieces, so a message's bytes pass unchanged but
  // may go out in more frames than they came in. Control frames are
  // answered as readMessage answers them (and never returned); a message
  // past the read limit fails before any byte of the frame that crosses it
  // is returned, as do the framing errors of readMessage. Pieces that came
  // before a failing frame are returned first; the next call fails.
  Result<std::span<const FramePiece>> readPieces();
  // Writes pieces (from another connection's readPieces) as one frame each,
  // in one write under the write deadline; a client masks the payloads in
  // place.
  Status writePieces(std::span<const FramePiece> pieces);
  // Sends data as one message and may overwrite it on the way (a client
  // masks it in place instead of into a copy): for callers whose buffer is
  // scratch once sent.
  Status writeMessageInPlace(int type, std::span<uint8_t> data);
  void close() override;
  void setReadDeadline(Clock::time_point t) override;
  void setWriteDeadline(Clock::time_point t) override;

  // Changes the largest message accepted from the next read on; called on
  // the reader's thread (a host raises it once the peer is authenticated).
  void setReadLimit(size_t limit) { options_.readLimit = limit; }
  // Keeps the small read buffer after authentication, for long-lived
  // connections that carry only small messages (a relay's host control
  // channels, thousands at once). Called on the reader's thread.
  void keepSmallReads() { options_.smallReads = true; }

  // The route has proved that the peer knows the password (its first frame
  // decrypted): the connection stops counting as unauthenticated. Runs the
  // hook given by the server once; later calls do nothing.
  void markAuthenticated();
  void setAuthenticatedHook(std::function<void()> hook) { authenticatedHook_ = std::move(hook); }

  // Called on the reader's thread whenever a pong arrives.
  void setPongHandler(std::function<void()> handler);
  // Sends a ping control frame.
  Status ping();
  ByteStream& stream() { return *stream_; }

  // The remote address as the server saw it at accept ("" when unknown);
  // set before the route runs.
  const std::string& peerAddress() const { return peer_; }
  void setPeerAddress(std::string peer) { peer_ = std::move(peer); }

 private:
  // The peer is answered in full (pongs, the large read buffer): we are the
  // client, or it has proved the password.
  bool peerTrusted() const;
  Result<size_t> readStream(uint8_t* buf, size_t n);
  Status readExact(uint8_t* buf, size_t n);
  Status fillBuffer();
  Clock::time_point replyDeadline() const;
  Status writeFrame(int opcode, std::span<const std::span<const uint8_t>> parts,
                    std::span<uint8_t> scratch, Clock::time_point deadline);

  std::unique_ptr<ByteStream> stream_;
  WebSocketOptions options_;
  // Reader thread only: bytes read from the stream and not yet taken are
  // rbuf_[rpos_, rend_). One read fills it with as many frames as the stream
  // has ready; large payloads bypass it. It stays small until the peer is
  // authenticated (or we are the client), so an unproven peer pins no large
  // buffer.
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  static constexpr size_t kSmallReadBuffer = 4 << 10;
  static constexpr size_t kReadBuffer = 256 << 10;
  // Large reads wait for up to this much at a time, instead of waking for
  // every segment of a large message.
  static constexpr size_t kReadLowWater = 256 << 10;
  // readPieces' buffer once a frame larger than kReadBuffer has come.
  static constexpr size_t kForwardBuffer = 1 << 20;
  // readReady's buffer, held only while part of a message waits in it: a
  // largest small message with the headers of its fragments.
  static constexpr size_t kParkedReadBuffer = 2 * kSmallReadBuffer;
  // readPieces (reader only): the data frame whose payload is being passed
  // on, and the message it belongs to.
  struct PieceState {
    uint64_t frameLeft = 0;  // payload bytes of the current frame still to come
    bool inFrame = false;
    bool frameFin = false;
    bool masked = false;
    uint8_t mask[4] = {0, 0, 0, 0};
    size_t maskAt = 0;       // the key's offset for the next byte
    int nextOpcode = 0;      // of the next piece: the message's type, then continuation
    bool inMessage = false;
    uint64_t messageBytes = 0;
  } piece_;
  std::vector<FramePiece> pieces_;  // reader only: what readPieces returned last
  static constexpr size_t kMaxPieces = 256;  // per readPieces, so one write takes them all
  // The next buffered frame's header taken apart, when all of it is in.
  struct FrameHead;
  Result<std::optional<FrameHead>> parseHead();
  Status handleControl(int opcode, std::span<uint8_t> payload);
  std::vector<std::span<const uint8_t>> pieceParts_;  // guarded by writeMu_
  std::vector<uint8_t> pieceHeads_;                   // guarded by writeMu_
  bool bufferOnly_ = false;  // reader only: readExact takes no bytes from the stream
  size_t resumeAt_ = 0;      // reader only: where a readReady that ran out of bytes starts again
  std::atomic<int64_t> readDeadline_{0};   // steady_clock ticks, 0 = none
  std::atomic<int64_t> writeDeadline_{0};
  std::mutex writeMu_;  // serialises frames on the wire
  std::vector<uint8_t> maskBuf_;  // guarded by writeMu_: a client's masked frame, reused
  static constexpr size_t kKeptMaskBuffer = 1 << 20;
  bool writeBroken_ = false;  // under writeMu_: a failed write left a partial frame
  std::function<void()> pongHandler_;  // reader thread only
  std::function<void()> authenticatedHook_;  // set before the route runs; called once
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> closed_{false};
  std::string peer_;
};

// Server handshake helpers.
std::string webSocketAccept(std::string_view key);

// Client: dial host:port, upgrade on path, return the connection.
Result<std::unique_ptr<WebSocketConn>> dialWebSocket(const std::string& hostPort,
                                                     const std::string& path,
                                                     std::chrono::milliseconds timeout,
                                                     size_t readLimit = 32u << 20);

// Client side of the opening handshake over a connected stream; hostHeader
// is the Host header ("name:port").
Result<std::unique_ptr<WebSocketConn>> upgradeWebSocketClient(std::unique_ptr<ByteStream> stream,
                                                              const std::string& hostHeader,
                                                              const std::string& path,
                                                              ByteStream::Clock::time_point deadline,
                                                              size_t readLimit = 32u << 20);

class TlsContext;

// Dials "ws://host[:port]/path" or "wss://host[:port]/path" (ports 80 and
// 443 by default): TCP, through the proxy the environment names
// (https_proxy / HTTPS_PROXY for wss, http_proxy / HTTP_PROXY for ws, with
// no_proxy / NO_PROXY exceptions) by HTTP CONNECT, TLS checked against the
// system trust store (or tls when given), then the WebSocket upgrade; all of
// it within timeout.
Result<std::unique_ptr<WebSocketConn>> dialWebSocketUrl(const std::string& url,
                                                        std::chrono::milliseconds timeout,
                                                        size_t readLimit = 32u << 20,
                                                        std::shared_ptr<TlsContext> tls = nullptr);

// Applies the session socket tuning (no delay, 128 KiB send buffer) when the
// connection runs over plain TCP; anything else is left alone.
void tuneTCPSocket(MessageConn& conn);

}  // namespace vormel::net
