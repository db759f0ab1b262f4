// TLS on a real loopback listener: one port that speaks plain HTTP and TLS,
// trust through a test CA (given directly or through SSL_CERT_FILE), host
// names checked, TLS-only ports refusing plain requests, HTTP CONNECT
// proxies from the environment, and close from another thread.
#include "net/tls.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <latch>
#include <stop_token>
#include <string>
#include <thread>

#include "net/http.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace vormel::net {
namespace {

using namespace std::chrono_literals;

// Unsets an environment variable for a test's duration, or sets it.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied, because the pointer from getenv may
  // not survive the change. The name is kept as a pointer and must outlive the object, as a string
  // literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Two objects for one name unwind in reverse order, so each puts back what it found.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An echo server on 127.0.0.1: every message on "/ws" comes back.
class EchoServer {
 public:
  EchoServer(const testing::TestCerts& certs, TlsMode mode, AdmissionLimits admission = {}) {
    auto srv = HttpServer::listen("127.0.0.1:0");
    EXPECT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    Routes routes;
    routes.admission = admission;
    routes.files = nullptr;
    routes.diskRoot = "/nonexistent";
    routes.tlsMode = mode;
    auto ctx = serverTlsContext(certs.certFile, certs.keyFile);
    EXPECT_TRUE(ctx) << ctx.error().message();
    routes.tls = *ctx;
    UpgradeRoute echo;
    echo.readLimit = 16777472 + 4096;
    echo.handler = [this](std::unique_ptr<WebSocketConn> conn, const RequestInfo&) {
      peer_ = conn->peerAddress();
      for (;;) {
        auto m = conn->readMessage();
        if (!m) return;
        if (!conn->writeMessage(m->type, m->data)) return;
      }
    };
    routes.upgrades["/ws"] = std::move(echo);
    thread_ = std::jthread([this, routes](std::stop_token st) { (void)server_->serve(st, routes); });
  }
  uint16_t port() const { return server_->port(); }
  std::string peer() const { return peer_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::string peer_;
  // Declared last so that it is joined before the server and peer_ are destroyed.
  std::jthread thread_;
};

void expectEcho(WebSocketConn& conn, size_t size) {
  std::vector<uint8_t> data(size);
  // The pattern repeats every 256 bytes, and the shifted term moves it on by one every 2048 bytes,
  // so lost or swapped blocks are noticed. Byte 0 is 0; byte 2048 is 14336 mod 256 = 0, plus 1.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  ASSERT_TRUE(conn.writeMessage(kBinaryMessage, data));
  auto back = conn.readMessage();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->data, data);
}

struct Fixture : ::testing::Test {
  // Has to come before certs: the certificates are written into this directory, and members are
  // built in this order.
  testing::TempDir dir{"vormel-tls"};
  testing::TestCerts certs = testing::makeTestCerts(dir.path());
};

TEST_F(Fixture, OnePortSpeaksPlainAndTls) {
  EchoServer server(certs, TlsMode::kSniff);
  auto ca = clientTlsContextWithCa(certs.caFile);
  ASSERT_TRUE(ca);
  for (const char* scheme : {"ws", "wss"}) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(std::string(scheme) + "://" + host);
      auto conn = dialWebSocketUrl(fmt::format("{}://{}:{}/ws", scheme, host, server.port()), 10s,
                                   32u << 20, *ca);
      ASSERT_TRUE(conn) << conn.error().message();
      // Small and large messages: the large ones need partial TLS writes
      // and many records.
      for (size_t n : {1u, 100u, 70000u, (3u << 20) + 11}) expectEcho(**conn, n);
    }
  }
  // Also after the dials to localhost, since the server listens on the IPv4 loopback address only.
  EXPECT_EQ(server.peer(), "127.0.0.1");
}

TEST_F(Fixture, SystemTrustStoreFollowsSslCertFile) {
  EchoServer server(certs, TlsMode::kRequired);
  const std::string url = fmt::format("wss://localhost:{}/ws", server.port());
  {
    // The system's store does not know the test CA.
    ScopedEnv file("SSL_CERT_FILE", "/nonexistent/ca.pem");
    // OpenSSL reads a directory of certificates as well as a file, so both are pointed away to
    // keep the machine's own store out of the test.
    ScopedEnv dirEnv("SSL_CERT_DIR", "/nonexistent");
    auto conn = dialWebSocketUrl(url, 10s);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("certificate verify failed"), std::string::npos)
        << conn.error().message();
  }
  ScopedEnv file("SSL_CERT_FILE", certs.caFile.c_str());
  // The same URL failed a moment ago in this process, so the trust store must follow the variable
  // at each dial and not be kept from the first one.
  auto conn = dialWebSocketUrl(url, 10s);
  ASSERT_TRUE(conn) << conn.error().message();
  expectEcho(**conn, 5000);
}

TEST_F(Fixture, NameNotInTheCertificateIsRefused) {
  testing::TempDir d2{"vormel-tls2"};
  auto wrong = testing::makeTestCerts(d2.path(), {"relay.example"});
  EchoServer server(wrong, TlsMode::kRequired);
  // The client trusts the CA that signed this certificate, so the name is the only thing left to
  // refuse. An address and a host name are both tried.
  auto ca = clientTlsContextWithCa(wrong.caFile);
  ASSERT_TRUE(ca);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto conn = dialWebSocketUrl(fmt::format("wss://{}:{}/ws", host, server.port()), 10s,
                                 32u << 20, *ca);
    ASSERT_FALSE(conn) << host;
    EXPECT_NE(conn.error().message().find("certificate verify failed"), std::string::npos)
        << conn.error().message();
  }
}

TEST_F(Fixture, TlsOnlyPortRefusesPlainRequestsAndPlainPortRefusesTls) {
  EchoServer tlsOnly(certs, TlsMode::kRequired);
  auto plain = dialWebSocketUrl(fmt::format("ws://127.0.0.1:{}/ws", tlsOnly.port()), 10s);
  ASSERT_FALSE(plain);
  // The plain request gets an HTTP answer with status 400, not just a dropped connection.
  EXPECT_NE(plain.error().message().find("400"), std::string::npos) << plain.error().message();

  EchoServer plainOnly(certs, TlsMode::kOff);
  auto ca = clientTlsContextWithCa(certs.caFile);
  auto secured =
      dialWebSocketUrl(fmt::format("wss://127.0.0.1:{}/ws", plainOnly.port()), 10s, 32u << 20, *ca);
  ASSERT_FALSE(secured);
}

TEST_F(Fixture, BadServerFilesNameTheFile) {
  auto missing = serverTlsContext(dir.path() + "/none.pem", certs.keyFile);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("none.pem"), std::string::npos);
  testing::TempDir d2{"vormel-tls2"};
  auto mismatched = testing::makeTestCerts(d2.path());
  // Both files are well formed but come from different sets, so only the comparison of key and
  // certificate can fail; the error must then name the key file.
  auto wrongKey = serverTlsContext(certs.certFile, mismatched.keyFile);
  ASSERT_FALSE(wrongKey);
  EXPECT_NE(wrongKey.error().message().find(mismatched.keyFile), std::string::npos)
      << wrongKey.error().message();
}

// A one-connection HTTP CONNECT proxy: records the request line, connects
// to the target and copies bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Done before the thread starts, so a client can connect even if accept() has not been reached
    // yet.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { run(); });
  }
  // On Linux the shutdown wakes a thread blocked in accept(). Without it, joining thread_
  // afterwards would hang when no client ever came.
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Joins first, so line_ is complete and needs no lock. The client must have closed its
  // connection, or the copying never ends, and a second call would throw, as the thread is no
  // longer joinable.
  std::string requestLine() {
    thread_.join();
    return line_;
  }

 private:
  void run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    // Read byte by byte so as to stop exactly after the blank line; anything beyond it belongs to
    // the tunnel.
    char ch;
    while (!head.ends_with("\r\n\r\n") && ::read(c, &ch, 1) == 1) head.push_back(ch);
    line_ = head.substr(0, head.find("\r\n"));
    // "CONNECT " has 8 characters and the target runs to the next space: "CONNECT localhost:4433
    // HTTP/1.1" gives "localhost:4433".
    std::string target = line_.substr(8, line_.find(' ', 8) - 8);
    auto upstream = TcpStream::dial(target, 5s);
    if (!upstream) {
      ::close(c);
      return;
    }
    int u = (*upstream)->tcpFd();
    // The loops below need blocking calls. On a non-blocking socket a read with nothing waiting
    // returns -1, which would end the copying early.
    int flags = ::fcntl(u, F_GETFL, 0);
    ::fcntl(u, F_SETFL, flags & ~O_NONBLOCK);
    // Sent without its terminating zero, which would otherwise reach the client as the first byte
    // of the tunnel.
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::write(c, ok, sizeof ok - 1);
    // One thread for each direction, so neither waits for the other. The end of one side is passed
    // on with SHUT_WR, which leaves the opposite direction open.
    std::jthread back([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(u, buf, sizeof buf)) > 0) (void)::write(c, buf, n);
      ::shutdown(c, SHUT_WR);
    });
    char buf[65536];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) (void)::write(u, buf, n);
    ::shutdown(u, SHUT_WR);
    // The other thread still writes to c, so it has to finish before c is closed.
    back.join();
    ::close(c);
  }
  int fd_;
  uint16_t port_ = 0;
  std::string line_;
  std::jthread thread_;
};

TEST_F(Fixture, ProxyFromTheEnvironmentCarriesTheTunnel) {
  EchoServer server(certs, TlsMode::kSniff);
  auto ca = clientTlsContextWithCa(certs.caFile);
  ConnectProxy proxy;
  ScopedEnv https("https_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str());
  // Both spellings are unset, so that a setting on the developer's machine cannot bypass the
  // proxy.
  ScopedEnv none("no_proxy", nullptr);
  ScopedEnv noneUpper("NO_PROXY", nullptr);
  {
    // Kept in an inner scope so that the connection closes before requestLine() waits for the
    // tunnel to end.
    auto conn = dialWebSocketUrl(fmt::format("wss://localhost:{}/ws", server.port()), 10s,
                                 32u << 20, *ca);
    ASSERT_TRUE(conn) << conn.error().message();
    expectEcho(**conn, 200000);
  }
  // The proxy receives the host name as written in the URL, not a resolved address.
  EXPECT_EQ(proxy.requestLine(), fmt::format("CONNECT localhost:{} HTTP/1.1", server.port()));

  // no_proxy names the host: dialled directly (the proxy has gone).
  ScopedEnv bypass("no_proxy", "example.org, .localhost,localhost");
  auto direct = dialWebSocketUrl(fmt::format("wss://localhost:{}/ws", server.port()), 10s,
                                 32u << 20, *ca);
  ASSERT_TRUE(direct) << direct.error().message();
}

TEST_F(Fixture, CloseFromAnotherThreadEndsABlockedTlsRead) {
  EchoServer server(certs, TlsMode::kSniff);
  auto ca = clientTlsContextWithCa(certs.caFile);
  auto conn = dialWebSocketUrl(fmt::format("wss://127.0.0.1:{}/ws", server.port()), 10s,
                               32u << 20, *ca);
  ASSERT_TRUE(conn);
  std::latch reading(1);
  std::jthread reader([&] {
    // Shows only that the thread is about to read. The close may come just before or during the
    // read, and the read has to fail in both cases.
    reading.count_down();
    auto m = (*conn)->readMessage();
    EXPECT_FALSE(m);
  });
  reading.wait();
  (*conn)->close();
  reader.join();
}

// One deadline from the accept covers the TLS handshake and the first
// request head: a client that takes most of it before its ClientHello (or,
// on the same port, before the first byte of a plain request) gets only the
// rest for its head. The moments are set by a second server's deadline, and
// the outcome is an order of events: the late starters must be closed at
// their deadline from the accept (3 s), before an idle connection made as they
// start is closed by that second server (2 s later); counted from their
// start instead they would close 1 s after it.
TEST_F(Fixture, TheFirstHeadDeadlineCountsFromTheAccept) {
  using Clock = std::chrono::steady_clock;
  EchoServer server(certs, TlsMode::kSniff, AdmissionLimits{.headerDeadline = 3000ms});
  EchoServer clock(certs, TlsMode::kOff, AdmissionLimits{.headerDeadline = 2000ms});
  auto ca = clientTlsContextWithCa(certs.caFile);
  ASSERT_TRUE(ca);
  const int lateTls = testing::connectFrom("127.0.0.1", server.port());
  const int latePlain = testing::connectFrom("127.0.0.1", server.port());
  const int tick = testing::connectFrom("127.0.0.1", clock.port());
  ASSERT_TRUE(lateTls >= 0 && latePlain >= 0 && tick >= 0);
  // Two thirds of the deadline later, the late starters begin.
  ASSERT_TRUE(testing::waitHungUp(tick));
  ::close(tick);
  auto tls = connectTls(std::make_unique<TcpStream>(lateTls), *ca, "127.0.0.1", Clock::now() + 10s);
  ASSERT_TRUE(tls) << tls.error().message();
  ASSERT_EQ(::send(latePlain, "G", 1, MSG_NOSIGNAL), 1);
  const int reference = testing::connectFrom("127.0.0.1", clock.port());
  ASSERT_GE(reference, 0);
  // Neither sends the rest of its head: the server closes both first.
  std::vector<int> open = {lateTls, latePlain, reference};
  for (int closedSoFar = 0; closedSoFar < 2; ++closedSoFar) {
    const int first = testing::firstHungUp(open, 30s);
    ASSERT_GE(first, 0) << "nothing was closed";
    ASSERT_NE(open[first], reference) << "the reference connection was closed before a late starter";
    open.erase(open.begin() + first);
  }
  EXPECT_TRUE(testing::waitHungUp(reference));
  ::close(latePlain);
  ::close(reference);
}

TEST(DialUrl, RejectsMalformedUrls) {
  // In turn: a scheme that is not ws or wss, no host, a port above 65535, an IPv6 bracket left
  // open, and a port with a letter in it.
  for (const char* url : {"http://x/ws", "wss://", "ws://host:99999/", "ws://[::1/ws", "ws://h:1x/"}) {
    auto conn = dialWebSocketUrl(url, 1s);
    EXPECT_FALSE(conn) << url;
  }
}

}  // namespace
}  // namespace vormel::net
