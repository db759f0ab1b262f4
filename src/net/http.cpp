#include "net/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <boost/beast/http.hpp>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <zlib.h>

#include "base/bytes.h"
#include "base/log.h"
#include "base/task.h"
#include "net/poller.h"
#include "net/tls.h"
#include "net/wait.h"

namespace vormel::net {
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

std::string urlDecode(std::string_view s, bool* ok) {
  std::string out;
  *ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        *ok = false;
        return {};
      }
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  const unsigned char* staticBody = nullptr;
  size_t staticSize = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

Response pageResponse(const PageReply& p) {
  Response r;
  r.status = p.status;
  r.reason = p.reason;
  r.contentType = p.contentType;
  r.body = p.body;
  r.headers = p.headers;
  return r;
}

Response textResponse(int status, std::string reason, std::string body) {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

// What the server keeps per compiled-in file: its validator and, when it
// pays, a gzip copy. Made on first request; entries are never changed or
// removed afterwards, so their bytes stay put for responses in flight.
struct StaticVariant {
  std::string etag;
  std::vector<uint8_t> gzip;  // empty when compressing does not pay
};

const StaticVariant& staticVariant(const EmbeddedFile& f) {
  static std::mutex mu;
  static std::unordered_map<const EmbeddedFile*, std::unique_ptr<StaticVariant>> cache;  // under mu
  std::lock_guard lock(mu);
  auto& slot = cache[&f];
  if (slot) return *slot;
  slot = std::make_unique<StaticVariant>();
  // FNV-1a over the bytes: a validator, not a security check.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < f.size; ++i) h = (h ^ f.data[i]) * 1099511628211ull;
  slot->etag = fmt::format("\"{:016x}-{:x}\"", h, f.size);
  if (f.size >= 512) {
    z_stream z{};
    // windowBits 15 + 16: a gzip wrapper.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK) {
      std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(f.size)));
      z.next_in = const_cast<Bytef*>(f.data);
      z.avail_in = static_cast<uInt>(f.size);
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out < f.size * 9 / 10) {
        out.resize(z.total_out);
        slot->gzip = std::move(out);
      }
      deflateEnd(&z);
    }
  }
  return *slot;
}

// Looks a cleaned path ("index.html", "css/a.css") up in the web root.
// Compiled-in files carry a validator (ETag): a request that names it gets
// 304 without the body, and a client that takes gzip gets the compressed
// copy.
Response serveStatic(const Routes& routes, const std::string& rawPath, bool acceptGzip = false,
                     std::string_view ifNoneMatch = {}) {
  bool ok = true;
  std::string path = urlDecode(rawPath, &ok);
  if (!ok || path.empty() || path[0] != '/') return textResponse(400, "Bad Request", "400 bad request\n");
  // Clean the path: no empty, "." or ".." segments may leave the root.
  std::vector<std::string> segs;
  std::stringstream ss(path);
  std::string seg;
  bool dirRequest = path.back() == '/';
  while (std::getline(ss, seg, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string rel;
  for (auto& s : segs) rel += (rel.empty() ? "" : "/") + s;

  auto fromFiles = [&](const std::string& name) -> const EmbeddedFile* {
    for (const EmbeddedFile* f = routes.files; f != nullptr && f->path != nullptr; ++f) {
      if (name == f->path) return f;
    }
    return nullptr;
  };
  auto isDirInFiles = [&](const std::string& name) {
    std::string prefix = name.empty() ? "" : name + "/";
    for (const EmbeddedFile* f = routes.files; f != nullptr && f->path != nullptr; ++f) {
      if (std::string_view(f->path).starts_with(prefix)) return true;
    }
    return false;
  };

  if (routes.files != nullptr) {
    const EmbeddedFile* f = nullptr;
    if (!dirRequest) f = fromFiles(rel);
    if (f == nullptr && (dirRequest || isDirInFiles(rel))) {
      f = fromFiles(rel.empty() ? "index.html" : rel + "/index.html");
      if (f != nullptr) rel = f->path;
    }
    if (f == nullptr) return textResponse(404, "Not Found", "404 page not found\n");
    const StaticVariant& v = staticVariant(*f);
    Response r;
    r.contentType = contentTypeFor(rel);
    r.headers.push_back({"Cache-Control", "no-cache"});
    r.headers.push_back({"ETag", v.etag});
    r.headers.push_back({"Vary", "Accept-Encoding"});
    if (!ifNoneMatch.empty() && (ifNoneMatch == v.etag || ifNoneMatch == "*" ||
                                 ifNoneMatch.find(v.etag) != std::string_view::npos)) {
      r.status = 304;
      r.reason = "Not Modified";
      return r;
    }
    if (acceptGzip && !v.gzip.empty()) {
      r.staticBody = v.gzip.data();
      r.staticSize = v.gzip.size();
      r.headers.push_back({"Content-Encoding", "gzip"});
    } else {
      r.staticBody = f->data;
      r.staticSize = f->size;
    }
    return r;
  }
  std::string full = routes.diskRoot + "/" + rel;
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    full += "/index.html";
    rel = rel.empty() ? "index.html" : rel + "/index.html";
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) return textResponse(404, "Not Found", "404 page not found\n");
  Response r;
  r.contentType = contentTypeFor(rel);
  r.body.assign(std::istreambuf_iterator<char>(in), {});
  r.headers.push_back({"Cache-Control", "no-cache"});
  return r;
}

Status writeResponse(ByteStream& s, const Response& r, bool head, bool keepAlive) {
  size_t size = r.staticBody != nullptr ? r.staticSize : r.body.size();
  std::string hdr = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                                "X-Content-Type-Options: nosniff\r\n",
                                r.status, r.reason, r.contentType, size);
  for (auto& [k, v] : r.headers) hdr += fmt::format("{}: {}\r\n", k, v);
  if (!keepAlive) hdr += "Connection: close\r\n";
  hdr += "\r\n";
  std::span<const uint8_t> parts[2] = {
      {reinterpret_cast<const uint8_t*>(hdr.data()), hdr.size()},
      head ? std::span<const uint8_t>()
           : (r.staticBody != nullptr ? std::span<const uint8_t>(r.staticBody, r.staticSize)
                                      : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()))};
  return s.writeAll(parts, {});
}

bool tokenListHas(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view t = list.substr(pos, comma - pos);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.size() == token.size() &&
        std::equal(t.begin(), t.end(), token.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
    pos = comma + 1;
  }
  return false;
}

// Completes the WebSocket upgrade; on a bad request answers 400 and fails.
Result<std::unique_ptr<WebSocketConn>> upgrade(std::unique_ptr<ByteStream>& stream,
                                               const http::request<http::empty_body>& req,
                                               std::string pending, size_t readLimit) {
  auto bad = [&](std::string why) -> Result<std::unique_ptr<WebSocketConn>> {
    (void)writeResponse(*stream, textResponse(400, "Bad Request", "Bad Request\n"), false, false);
    return fail("websocket: " + why);
  };
  if (req.method() != http::verb::get) return bad("the request method is not GET");
  if (!tokenListHas(std::string(req[http::field::connection]), "upgrade")) {
    return bad("the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!tokenListHas(std::string(req[http::field::upgrade]), "websocket")) {
    return bad("the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (req[http::field::sec_websocket_version] != "13") return bad("unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  std::string key(req[http::field::sec_websocket_key]);
  if (key.empty()) return bad("not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  std::string resp = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      webSocketAccept(key));
  std::span<const uint8_t> parts[1] = {{reinterpret_cast<const uint8_t*>(resp.data()), resp.size()}};
  if (auto s = stream->writeAll(parts, {}); !s) return fail(s.error());
  WebSocketOptions opts;
  opts.readLimit = readLimit;
  return std::make_unique<WebSocketConn>(std::move(stream), opts, std::move(pending));
}

constexpr size_t kMaxHeader = 64 * 1024;

// What the bytes of a request head that is not whole yet call for: more
// bytes (nullopt), or a refusal: too long, or not a request at all (a
// request starts with a method name; anything else, a TLS handshake on a
// plain port say, is refused at once rather than left waiting for a head
// that never comes). Both the thread that reads a head and the poller's
// arrivals ask it.
std::optional<Response> headRefusal(std::string_view partial) {
  if (partial.size() > kMaxHeader) return textResponse(431, "Request Header Fields Too Large", "header too large\n");
  if (!partial.empty() && (partial[0] < 'A' || partial[0] > 'Z')) {
    return textResponse(400, "Bad Request", "400 Bad Request\n");
  }
  return std::nullopt;
}

// How a port takes a connection whose first byte is first.
enum class FirstByte { kPlain, kTls, kRefused };
FirstByte classify(uint8_t first, TlsMode mode) {
  if (looksLikeTls(first)) return FirstByte::kTls;
  return mode == TlsMode::kRequired ? FirstByte::kRefused : FirstByte::kPlain;
}

Response httpsOnly() { return textResponse(400, "Bad Request", "this port speaks https only\n"); }

// The peer's address as text ("127.0.0.1", "::1"); an IPv4 peer on a dual
// stack socket is named by its IPv4 form so that both count as one source.
std::string peerAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      ::inet_ntop(AF_INET, a6->sin6_addr.s6_addr + 12, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// Counts the connections that have not proved the password yet. A slot is
// taken at accept and given back once: when the route marks the connection
// authenticated, when the connection ends, or when the slot is taken for a
// newcomer (below), whichever comes first.
//
// When every slot is taken, a newcomer from a source that holds fewer than
// the source holding the most takes the place of that source's oldest
// connection, which is closed: one address (or a few) filling the server
// cannot lock out the owner connecting from another. A newcomer from the
// source that holds the most is refused.
class Admission : public std::enable_shared_from_this<Admission> {
 public:
  explicit Admission(AdmissionLimits limits) : limits_(limits) {}

  class Slot {
   public:
    Slot(std::shared_ptr<Admission> owner, std::string addr, std::weak_ptr<ByteStream> conn, uint64_t seq)
        : owner_(std::move(owner)), addr_(std::move(addr)), conn_(std::move(conn)), seq_(seq) {}
    ~Slot() { release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    void release() { owner_->give(*this); }
    // The connection turns out to come from addr (a trusted proxy has said
    // so): it counts for addr from now on, or fails past addr's cap.
    Status reassign(const std::string& addr) { return owner_->move(*this, addr); }

   private:
    friend class Admission;
    std::shared_ptr<Admission> owner_;
    std::string addr_;  // under the owner's mu_
    const std::weak_ptr<ByteStream> conn_;  // shut down when the slot is taken over
    const uint64_t seq_;                    // accept order
    // Under the owner's mu_: whether the slot still counts, and where it
    // stands in its source's list.
    bool held_ = true;
    std::list<Slot*>::iterator pos_;
  };

  struct Admitted {
    std::shared_ptr<Slot> slot;
    std::string replaced;  // the source whose oldest connection was closed for it; "" when none
  };

  // A slot for a new connection from addr (conn is closed should a later
  // newcomer take its place), or the reason it is refused. A trusted
  // proxy's connections carry many clients: no cap per source holds for
  // them until reassign() names the client.
  Result<Admitted> admit(const std::string& addr, std::weak_ptr<ByteStream> conn, bool proxy = false,
                         bool unlimited = false) {
    Admitted out;
    std::shared_ptr<ByteStream> victim;
    if (unlimited) {
      // A slot given back from the start: it counts for nothing.
      out.slot = std::make_shared<Slot>(shared_from_this(), addr, std::move(conn), 0);
      out.slot->held_ = false;
      return out;
    }
    {
      std::lock_guard lock(mu_);
      auto found = perSource_.find(addr);
      const size_t fromAddr = found == perSource_.end() ? 0 : found->second.size();
      if (!proxy && fromAddr >= limits_.perSource) return fail("too many unauthenticated connections (per source)");
      if (total_ >= limits_.total) {
        Slot* oldest = oldestOfTheLargestSource();
        if (oldest == nullptr || perSource_.at(oldest->addr_).size() <= fromAddr) {
          return fail("too many unauthenticated connections (total)");
        }
        out.replaced = oldest->addr_;
        victim = oldest->conn_.lock();
        giveLocked(*oldest);
      }
      out.slot = std::make_shared<Slot>(shared_from_this(), addr, std::move(conn), nextSeq_++);
      auto& list = perSource_[addr];
      out.slot->pos_ = list.insert(list.end(), out.slot.get());
      ++total_;
    }
    // Outside the lock: ends the victim's blocked reads and writes; its own
    // thread then finishes it.
    if (victim) victim->shutdown();
    return out;
  }

 private:
  void give(Slot& slot) {
    std::lock_guard lock(mu_);
    giveLocked(slot);
  }

  Status move(Slot& slot, const std::string& addr) {
    std::lock_guard lock(mu_);
    if (!slot.held_ || slot.addr_ == addr) return {};
    auto found = perSource_.find(addr);
    if (found != perSource_.end() && found->second.size() >= limits_.perSource) {
      return fail("too many unauthenticated connections (per source)");
    }
    giveLocked(slot);
    slot.held_ = true;
    slot.addr_ = addr;
    auto& list = perSource_[addr];
    slot.pos_ = list.insert(list.end(), &slot);
    ++total_;
    return {};
  }

  void giveLocked(Slot& slot) {
    if (!slot.held_) return;
    slot.held_ = false;
    auto it = perSource_.find(slot.addr_);
    it->second.erase(slot.pos_);
    if (it->second.empty()) perSource_.erase(it);
    --total_;
  }

  // Of the sources holding the most slots, the oldest connection (the
  // oldest of any of them on a tie); null when no slot is held.
  Slot* oldestOfTheLargestSource() const {
    Slot* pick = nullptr;
    size_t most = 0;
    for (const auto& [addr, slots] : perSource_) {
      Slot* first = slots.front();
      if (slots.size() > most || (slots.size() == most && first->seq_ < pick->seq_)) {
        most = slots.size();
        pick = first;
      }
    }
    return pick;
  }

  const AdmissionLimits limits_;
  std::mutex mu_;
  // Under mu_: each source's held slots, oldest first (no empty lists), and
  // their number in all.
  std::unordered_map<std::string, std::list<Slot*>> perSource_;
  size_t total_ = 0;
  uint64_t nextSeq_ = 0;
};

// A byte stream over a socket that others also hold (to shut it down).
class SharedSocketStream final : public ByteStream {
 public:
  explicit SharedSocketStream(std::shared_ptr<TcpStream> s) : s_(std::move(s)) {}
  Result<size_t> readSome(uint8_t* buf, size_t n, Clock::time_point deadline) override {
    return s_->readSome(buf, n, deadline);
  }
  Status writeAll(std::span<const std::span<const uint8_t>> parts,
                  Clock::time_point deadline) override {
    return s_->writeAll(parts, deadline);
  }
  void shutdown() override { s_->shutdown(); }
  int tcpFd() const override { return s_->tcpFd(); }
  void setReadLowWater(size_t bytes) override { s_->setReadLowWater(bytes); }

 private:
  std::shared_ptr<TcpStream> s_;
};

// The stream a connection is served on: the socket itself, or TLS over it
// when the port speaks TLS and the client opened with a TLS handshake. Null
// when the connection is to be dropped (silent, failed handshake, plain
// HTTP on a TLS-only port). The first byte and the TLS handshake must come
// by deadline, the one the first request head has too.
std::unique_ptr<ByteStream> startStream(const std::shared_ptr<TcpStream>& socket,
                                        const Routes& routes, Clock::time_point deadline) {
  auto plain = std::make_unique<SharedSocketStream>(socket);
  if (routes.tlsMode == TlsMode::kOff || !routes.tls) return plain;
  uint8_t first = 0;
  for (;;) {
    ssize_t r = ::recv(socket->tcpFd(), &first, 1, MSG_PEEK);
    if (r == 1) break;
    if (r == 0) return nullptr;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return nullptr;
    std::atomic<bool> never{false};
    if (!waitFd(socket->tcpFd(), POLLIN, deadline, "read", never)) return nullptr;
  }
  switch (classify(first, routes.tlsMode)) {
    case FirstByte::kTls: {
      auto secured = acceptTls(std::move(plain), routes.tls, deadline);
      if (!secured) {
        VLOG("tls: {}", secured.error().message());
        return nullptr;
      }
      return std::move(*secured);
    }
    case FirstByte::kRefused: (void)writeResponse(*plain, httpsOnly(), false, false); return nullptr;
    case FirstByte::kPlain: break;
  }
  return plain;
}

// One connection as the server reads it: request heads until an upgrade
// hands the stream to a route, a response ends the connection, or the peer
// goes. Each request is read, validated, checked for a body and routed.
class Connection {
 public:
  // firstHead: when the first request head must be whole, counted from the
  // accept (so that it covers a TLS handshake before it); each later head
  // of a kept-alive connection gets the header deadline from the end of the
  // previous response.
  // received: bytes read already (a first head taken in while parked);
  // reassign: counts the connection for the client a trusted HTTP proxy
  // names.
  Connection(std::unique_ptr<ByteStream> stream, const Routes& routes, std::function<void()> onAuthenticated,
             const std::string& peer, Clock::time_point firstHead, std::string received = {},
             std::function<Status(const std::string&)> reassign = nullptr)
      : stream_(std::move(stream)),
        routes_(routes),
        onAuthenticated_(std::move(onAuthenticated)),
        reassign_(std::move(reassign)),
        socketPeer_(peer),
        peer_(peer),
        firstHead_(firstHead),
        buf_(std::move(received)) {}

  void serve() {
    for (bool first = true;; first = false) {
      auto end = readHead(first ? firstHead_ : Clock::now() + routes_.admission.headerDeadline);
      if (!end) return;
      http::request_parser<http::empty_body> parser;
      parser.eager(false);
      const bool parsed = parseHead(parser, *end);
      std::string rest = buf_.substr(*end + 4);
      if (!parsed || refuseBody(parser)) return;
      if (!route(parser.get(), rest)) return;
      buf_ = std::move(rest);
    }
  }

 private:
  using Request = http::request<http::empty_body>;

  // Ends the connection with this answer.
  void refuse(const Response& r) { (void)writeResponse(*stream_, r, false, false); }

  // Reads until buf_ holds a whole head; its end (the blank line), or
  // nullopt when the connection is to end (answered where there is a peer
  // to answer).
  std::optional<size_t> readHead(Clock::time_point deadline) {
    // The whole head of each request, a kept-alive connection's next one
    // included, must arrive by its deadline: a silent or trickling peer is
    // closed instead of holding its thread for ever.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (auto r = headRefusal(buf_)) {
        refuse(*r);
        return std::nullopt;
      }
      uint8_t tmp[4096];
      auto r = stream_->readSome(tmp, sizeof tmp, deadline);
      if (!r) return std::nullopt;
      buf_ += textOf({tmp, *r});
    }
    return end;
  }

  // Parses the head in buf_ up to end; answers 400 and fails when it is
  // not a request head.
  bool parseHead(http::request_parser<http::empty_body>& parser, size_t end) {
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(buf_.data(), end + 4), ec);
    if (ec || !parser.is_header_done()) {
      refuse(textResponse(400, "Bad Request", "400 Bad Request\n"));
      return false;
    }
    return true;
  }

  // Requests with a body are not part of this server's routes. A body left
  // unread would be taken for the next request (a chunked one even when it
  // is empty), so the connection ends with the refusal.
  bool refuseBody(const http::request_parser<http::empty_body>& parser) {
    const Request& req = parser.get();
    if (req.has_content_length() && parser.content_length().value_or(0) > 0) {
      refuse(textResponse(405, "Method Not Allowed", "method not allowed\n"));
      return true;
    }
    if (parser.chunked() || req.find(http::field::transfer_encoding) != req.end()) {
      refuse(textResponse(400, "Bad Request", "request bodies are not accepted\n"));
      return true;
    }
    return false;
  }

  // Hands the request to its WebSocket route, its page or the static
  // files; true when the connection goes on to the next request.
  bool route(const Request& req, std::string& rest) {
    if (!routes_.forwardedFrom.empty() && routes_.forwardedFrom.contains(socketPeer_)) {
      auto client = forwardedClient(std::string_view(req[http::field::forwarded]),
                                    std::string_view(req["X-Forwarded-For"]), routes_.forwardedFrom);
      peer_ = client ? *client : socketPeer_;
      if (reassign_) {
        if (auto st = reassign_(peer_); !st) {
          VLOG("refused connection from {} (through {}): {}", peer_, socketPeer_, st.error().message());
          refuse(textResponse(429, "Too Many Requests", "too many connections from this address\n"));
          return false;
        }
      }
    }
    std::string target(req.target());
    const RequestInfo info{target.substr(0, target.find('?')), peer_, std::string(req[http::field::authorization])};
    if (auto it = routes_.upgrades.find(info.path); it != routes_.upgrades.end()) {
      upgradeTo(it->second, req, std::move(rest), info);
      return false;
    }
    const bool wantsUpgrade = tokenListHas(std::string(req[http::field::upgrade]), "websocket");
    if (wantsUpgrade && routes_.upgradeRoute) {
      if (auto claimed = routes_.upgradeRoute(info)) {
        upgradeTo(*claimed, req, std::move(rest), info);
        return false;
      }
    }
    return respond(req, info);
  }

  // Answers with the route's refusal, or upgrades and runs its handler on
  // this thread for as long as the WebSocket lives.
  void upgradeTo(const UpgradeRoute& route, const Request& req, std::string pending, const RequestInfo& info) {
    if (route.refusal) {
      refuse(pageResponse(*route.refusal));
      return;
    }
    auto conn = upgrade(stream_, req, std::move(pending), route.readLimit);
    if (!conn) {
      if (route.onUpgradeError) route.onUpgradeError(conn.error());
      else VLOG("ws upgrade error on {}: {}", info.path, conn.error().message());
      return;
    }
    (*conn)->setAuthenticatedHook(std::move(onAuthenticated_));
    (*conn)->setPeerAddress(peer_);
    if (route.handler) route.handler(std::move(*conn), info);
  }

  // A page of the owner's or a static file; true when the connection is
  // kept alive.
  bool respond(const Request& req, const RequestInfo& info) {
    const bool head = req.method() == http::verb::head;
    const bool readOnly = req.method() == http::verb::get || head;
    std::optional<PageReply> page;
    if (readOnly && routes_.page) page = routes_.page(info);
    const auto acceptEncoding = req[http::field::accept_encoding];
    const bool acceptGzip = std::string_view(acceptEncoding.data(), acceptEncoding.size()).find("gzip") !=
                            std::string_view::npos;
    const auto ifNoneMatch = req[http::field::if_none_match];
    Response resp = page ? pageResponse(*page)
                    : readOnly
                        ? serveStatic(routes_, info.path, acceptGzip, std::string_view(ifNoneMatch.data(), ifNoneMatch.size()))
                        : textResponse(405, "Method Not Allowed", "method not allowed\n");
    const bool keepAlive = req.keep_alive();
    return writeResponse(*stream_, resp, head, keepAlive) && keepAlive;
  }

  std::unique_ptr<ByteStream> stream_;  // moved into the WebSocket at an upgrade
  const Routes& routes_;
  std::function<void()> onAuthenticated_;
  std::function<Status(const std::string&)> reassign_;
  const std::string socketPeer_;  // who connected (or whom a PROXY header named)
  std::string peer_;  // the client: socketPeer_, or whom a trusted HTTP proxy names
  const Clock::time_point firstHead_;
  std::string buf_;  // bytes read and not yet taken by a request
};

}  // namespace

// Connections waiting for their first request head on a poller (see
// Routes::poller): the first byte (TLS or not), the TLS handshake and the
// head's bytes are taken in as they arrive, a step at a time on the
// poller's workers, and a connection whose head is whole goes to `ready`,
// which gives it its thread. The first head's deadline from the accept
// holds throughout.
class Arrivals : public std::enable_shared_from_this<Arrivals> {
 public:
  struct Arrival {
    std::shared_ptr<TcpStream> socket;
    std::string from;
    Clock::time_point deadline;
    std::shared_ptr<Admission::Slot> slot;
    std::unique_ptr<ByteStream> stream;  // once TLS is settled
    std::unique_ptr<TlsAccept> tls;      // a handshake under way
    std::string head;                    // what has come of the first head
    bool proxyHeader = false;            // a PROXY header is still to come first
  };
  using Ready = std::function<void(Arrival&)>;

  Arrivals(Poller& poller, const Routes& routes, Ready ready)
      : poller_(poller), routes_(routes), ready_(std::move(ready)) {}

  void add(std::shared_ptr<Arrival> a) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      live_.insert(a);
    }
    park(std::move(a));
  }

  // Ends every waiting connection and returns once none is left; `ready`
  // is not called after.
  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (const auto& a : live_) a->socket->shutdown();
    cv_.wait(lock, [&] { return live_.empty(); });
  }

 private:
  void park(std::shared_ptr<Arrival> a) {
    if (Clock::now() >= a->deadline) return finish(a);
    const int fd = a->socket->tcpFd();
    const auto deadline = a->deadline;
    poller_.watch(fd, deadline, [self = shared_from_this(), a = std::move(a)](Poller::Event e) {
      if (e != Poller::Event::kReadable || self->stopping()) return self->finish(a);
      self->step(a);
    });
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void finish(const std::shared_ptr<Arrival>& a) {
    std::lock_guard lock(mu_);
    live_.erase(a);
    if (live_.empty()) cv_.notify_all();
  }

  void refuse(const std::shared_ptr<Arrival>& a, ByteStream& to, const Response& r) {
    (void)writeResponse(to, r, false, false);
    finish(a);
  }

  void step(const std::shared_ptr<Arrival>& a) {
    // A time already past: a read that would wait fails at once instead.
    constexpr Clock::time_point kNoWait{Clock::duration(1)};
    if (a->proxyHeader) {
      // Peeked, so that only the header's own bytes are taken: what follows
      // is the client's (a TLS handshake, say).
      uint8_t peek[kMaxProxyHeader];
      const ssize_t r = ::recv(a->socket->tcpFd(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return park(a);
      if (r <= 0) return finish(a);
      auto header = parseProxyHeader({peek, static_cast<size_t>(r)});
      if (!header) {
        VLOG("connection from {} closed: {}", a->from, header.error().message());
        return finish(a);
      }
      if (!*header) {
        if (static_cast<size_t>(r) == sizeof peek) return finish(a);
        return park(a);
      }
      (void)::recv(a->socket->tcpFd(), peek, (*header)->length, MSG_DONTWAIT);
      a->proxyHeader = false;
      if (!(*header)->source.empty()) {
        const std::string proxy = a->from;
        a->from = (*header)->source;
        if (auto st = a->slot->reassign(a->from); !st) {
          VLOG("refused connection from {} (through {}): {}", a->from, proxy, st.error().message());
          return finish(a);
        }
      }
    }
    if (!a->stream && !a->tls) {
      auto plain = std::make_unique<SharedSocketStream>(a->socket);
      if (routes_.tlsMode == TlsMode::kOff || !routes_.tls) {
        a->stream = std::move(plain);
      } else {
        uint8_t first = 0;
        const ssize_t r = ::recv(a->socket->tcpFd(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return park(a);
        if (r != 1) return finish(a);
        switch (classify(first, routes_.tlsMode)) {
          case FirstByte::kTls: {
            auto tls = startTlsAccept(std::move(plain), routes_.tls);
            if (!tls) {
              VLOG("tls: {}", tls.error().message());
              return finish(a);
            }
            a->tls = std::move(*tls);
            break;
          }
          case FirstByte::kRefused: return refuse(a, *plain, httpsOnly());
          case FirstByte::kPlain: a->stream = std::move(plain); break;
        }
      }
    }
    if (a->tls) {
      auto done = a->tls->advance();
      if (!done) {
        VLOG("tls: {}", done.error().message());
        return finish(a);
      }
      if (!*done) return park(a);
      a->stream = std::move(*done);
      a->tls.reset();
    }
    // The head's bytes, as far as they have come.
    while (a->head.find("\r\n\r\n") == std::string::npos) {
      if (auto refusal = headRefusal(a->head)) return refuse(a, *a->stream, *refusal);
      uint8_t tmp[4096];
      auto r = a->stream->readSome(tmp, sizeof tmp, kNoWait);
      if (!r) return r.error().is(kTimeoutError) ? park(a) : finish(a);
      a->head += textOf({tmp, *r});
    }
    ready_(*a);
    finish(a);
  }

  Poller& poller_;
  const Routes& routes_;
  const Ready ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Arrival>> live_;  // under mu_
  bool stopping_ = false;                    // under mu_
};

HttpServer::HttpServer(int fd, uint16_t port) : fd_(fd), port_(port) {}
HttpServer::~HttpServer() { ::close(fd_); }

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("listen tcp {}: {}", addr, gai_strerror(rc)));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return fail(posixError(fmt::format("listen tcp {}", addr), errno));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    return fail(posixError(fmt::format("listen tcp {}", addr), err));
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::unique_ptr<HttpServer>(new HttpServer(fd, p));
}

Status HttpServer::serve(std::stop_token stop, Routes routes) {
  if (!routes.proxyProtocolFrom.empty() && routes.poller == nullptr) {
    return fail("the PROXY protocol is read on a poller: the routes name none");
  }
  struct Conn {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  auto admission = std::make_shared<Admission>(routes.admission);
  std::mutex mu;  // guards live, conns and stopping
  std::set<std::shared_ptr<TcpStream>> live;
  std::list<Conn> conns;
  bool stopping = false;
  Status result;

  auto reap = [&] {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  };

  // Gives a connection its thread: from the accept, or (with a poller) once
  // its first head has come. stream null: the TLS decision and every read
  // are the thread's.
  auto startThread = [&](std::shared_ptr<TcpStream> socket, std::string from, Clock::time_point firstHead,
                         std::shared_ptr<Admission::Slot> slot, std::unique_ptr<ByteStream> stream,
                         std::string received) {
    std::lock_guard lock(mu);
    if (stopping) return;
    live.insert(socket);
    Conn& c = conns.emplace_back();
    c.thread = std::jthread([&, socket, from = std::move(from), firstHead, slot = std::move(slot),
                             stream = std::move(stream), received = std::move(received), &done = c.done]() mutable {
      // Guarded inside, so that the bookkeeping below runs whatever happens.
      guarded("http connection", [&] {
        if (!stream) stream = startStream(socket, routes, firstHead);
        if (stream) {
          Connection(std::move(stream), routes, [slot] { slot->release(); }, from, firstHead, std::move(received),
                     [slot](const std::string& client) { return slot->reassign(client); })
              .serve();
        }
      })();
      // A WebSocket its route keeps after this thread (parked on a poller)
      // holds the slot in its authenticated hook until it proves itself or
      // goes; otherwise this was the last holder.
      slot.reset();
      {
        std::lock_guard lock(mu);
        live.erase(socket);
      }
      done.store(true);
    });
  };

  std::shared_ptr<Arrivals> arrivals;
  if (routes.poller) {
    arrivals = std::make_shared<Arrivals>(*routes.poller, routes, [&](Arrivals::Arrival& a) {
      startThread(a.socket, a.from, a.deadline, std::move(a.slot), std::move(a.stream), std::move(a.head));
    });
  }

  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) {
      result = fail(posixError("accept", errno));
      break;
    }
    reap();
    if (r <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int cfd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      result = fail(posixError("accept", errno));
      break;
    }
    // One deadline from the accept covers the TLS handshake, if any, and
    // the first request head.
    const auto firstHead = Clock::now() + routes.admission.headerDeadline;
    const std::string from = peerAddress(peer);
    // The socket is shared between the connection's thread, its admission
    // slot and the list that closes every live connection at stop, so that
    // none can see it freed by another.
    // Answers are written whole, and a small one (an upgrade's 101, then a
    // route's first message) must not wait for the peer's delayed ACK.
    int one = 1;
    (void)::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto socket = std::make_shared<TcpStream>(cfd);
    const bool proxy = routes.proxyProtocolFrom.contains(from) || routes.forwardedFrom.contains(from);
    auto admitted = admission->admit(from, socket, proxy, routes.unlimitedFrom.contains(from));
    if (!admitted) {
      VLOG("refused connection from {}: {}", from, admitted.error().message());
      continue;  // the socket closes as it goes
    }
    if (!admitted->replaced.empty()) {
      VLOG("closed the oldest unauthenticated connection from {} to admit one from {}: "
           "too many unauthenticated connections (total)",
           admitted->replaced, from);
    }
    if (arrivals) {
      auto a = std::make_shared<Arrivals::Arrival>();
      a->socket = std::move(socket);
      a->from = from;
      a->deadline = firstHead;
      a->slot = std::move(admitted->slot);
      a->proxyHeader = routes.proxyProtocolFrom.contains(from);
      arrivals->add(std::move(a));
      continue;
    }
    startThread(std::move(socket), from, firstHead, std::move(admitted->slot), nullptr, {});
  }
  if (arrivals) arrivals->stop();
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (const auto& s : live) s->shutdown();
  }
  // No thread starts now: the list is the accept thread's alone.
  for (auto& c : conns) c.thread.join();
  return result;
}

void serveHttpConnection(std::unique_ptr<ByteStream> stream, const Routes& routes,
                         std::function<void()> onAuthenticated, std::string peer) {
  Connection(std::move(stream), routes, std::move(onAuthenticated), peer,
             Clock::now() + routes.admission.headerDeadline)
      .serve();
}

const char* contentTypeFor(std::string_view path) {
  static const std::unordered_map<std::string_view, const char*> types = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = types.find(path.substr(dot + 1));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace vormel::net
