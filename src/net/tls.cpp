#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "net/wait.h"

namespace vormel::net {

class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsContext() { SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

namespace {

using Clock = ByteStream::Clock;

// The library's error queue as one line, cleared.
std::string sslErrors() {
  std::string out;
  // ERR_get_error removes this thread's oldest entry and returns 0 once the queue is empty, so
  // causes are listed from first to last.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

Error tlsError(std::string_view op) { return Error(fmt::format("{}: {}", op, sslErrors())); }

SSL_CTX* newContext(const SSL_METHOD* method) {
  // The library writes to its socket with write(), not send() with
  // MSG_NOSIGNAL: a peer that has gone would raise SIGPIPE and end the
  // process. Failed writes are reported as errors instead.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Writes may return after part of the buffer, and a retried write may
  // come from another buffer address: the stream retries with what is left.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> tcp, std::shared_ptr<TlsContext> ctx, SSL* ssl)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_(ssl) {}
  // Runs before the members are destroyed, so the SSL goes before ctx_ and tcp_. SSL_set_fd does
  // not take over the descriptor, which stays with tcp_.
  ~TlsStream() override { SSL_free(ssl_); }

  // Runs the handshake to its end or the deadline.
  Status handshake(bool client, Clock::time_point deadline) {
    // Each pass takes the handshake as far as the bytes at hand allow. WANT_READ and WANT_WRITE
    // mean try again once the socket is ready; other errors are final.
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(mu_);
        // SSL_get_error also looks at this thread's error queue, so a leftover entry could turn a
        // plain WANT_READ into SSL_ERROR_SSL.
        ERR_clear_error();
        rc = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          std::string why = err == SSL_ERROR_SSL ? sslErrors() : fmt::format("error {}", err);
          // A rejected certificate shows up as a general library error; the verify result tells
          // which check failed, such as an expired date or a wrong host name.
          if (client && SSL_get_verify_result(ssl_) != X509_V_OK) {
            why = fmt::format("certificate verify failed: {}",
                              X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
          }
          if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
            why = "connection closed during handshake";
          }
          return fail(fmt::format("tls handshake: {}", why));
        }
      }
      if (rc == 1) return {};
      if (auto w = waitFd(fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                          "tls handshake", shut_);
          !w) {
        return w;
      }
    }
  }

  // Returns the first plaintext available, up to n bytes. The library is tried before waiting
  // because it may hold decrypted bytes that a poll on the socket cannot show.
  Result<size_t> readSome(uint8_t* buf, size_t n, Clock::time_point deadline) override {
    for (;;) {
      if (shut_.load()) {
        return fail(Error("read: use of closed network connection", &kClosedError));
      }
      size_t got = 0;
      int rc, err;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        rc = SSL_read_ex(ssl_, buf, n, &got);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (rc == 1) return got;
      // The peer's orderly close, a lost connection and a local shutdown all carry kClosedError,
      // so callers can treat them alike.
      if (err == SSL_ERROR_ZERO_RETURN) return fail(Error("EOF", &kClosedError));
      if (err == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        return fail(Error("EOF", &kClosedError));
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        return fail(tlsError("read"));
      }
      // A read may have to write and a write may have to read, for instance on a key update, so
      // the event follows the error code, not the call.
      if (auto w = waitFd(fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "read",
                          shut_);
          !w) {
        return fail(w.error());
      }
    }
  }

  Status writeAll(std::span<const std::span<const uint8_t>> parts,
                  Clock::time_point deadline) override {
    // Small pieces (a frame header, then its payload) are gathered so that
    // each TLS record carries a useful amount; big pieces go out directly.
    static constexpr size_t kGather = 16384;
    // Holds small parts in order. A 10-byte header and a 300-byte payload leave as one 310-byte
    // write; before a 20000-byte payload, the header is flushed on its own.
    std::vector<uint8_t> staged;
    // writeSome may take less than it is given: if 16384 of 20000 bytes go out, the loop carries
    // on with the last 3616. mu_ is free between pieces, so two writeAll calls at once would mix
    // their bytes; callers must take turns.
    auto flush = [&](std::span<const uint8_t> data) -> Status {
      while (!data.empty()) {
        if (auto s = writeSome(data, deadline); !s) {
          return fail(s.error());
        } else {
          data = data.subspan(*s);
        }
      }
      return {};
    };
    for (auto part : parts) {
      if (part.size() >= kGather) {
        if (!staged.empty()) {
          if (auto s = flush(staged); !s) return s;
          staged.clear();
        }
        if (auto s = flush(part); !s) return s;
      } else {
        staged.insert(staged.end(), part.begin(), part.end());
        if (staged.size() >= kGather) {
          if (auto s = flush(staged); !s) return s;
          staged.clear();
        }
      }
    }
    return staged.empty() ? Status{} : flush(staged);
  }

  void shutdown() override {
    // Takes no lock, so a busy reader or writer cannot hold it up. shut_ is set first so that a
    // thread woken by the socket shutdown finds it.
    if (!shut_.exchange(true)) tcp_->shutdown();
  }

  int tcpFd() const override { return tcp_->tcpFd(); }

 private:
  int fd() const { return tcp_->tcpFd(); }

  // Returns how much was taken. data must not be empty, which flush ensures, and a retry passes
  // the same bytes again, as the library requires.
  Result<size_t> writeSome(std::span<const uint8_t> data, Clock::time_point deadline) {
    for (;;) {
      if (shut_.load()) {
        return fail(Error("write: use of closed network connection", &kClosedError));
      }
      size_t put = 0;
      int rc, err;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        rc = SSL_write_ex(ssl_, data.data(), data.size(), &put);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (rc == 1) return put;
      if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return fail(Error("write: connection closed", &kClosedError));
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        return fail(tlsError("write"));
      }
      if (auto w = waitFd(fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "write",
                          shut_);
          !w) {
        return fail(w.error());
      }
    }
  }

  std::unique_ptr<ByteStream> tcp_;
  std::shared_ptr<TlsContext> ctx_;  // outlives ssl_
  SSL* ssl_;
  std::mutex mu_;  // every call into ssl_
  std::atomic<bool> shut_{false};
};

// A TLS stream over tcp whose handshake has not run yet.
Result<std::unique_ptr<TlsStream>> newTlsStream(std::unique_ptr<ByteStream> tcp, std::shared_ptr<TlsContext> ctx,
                                                bool client, const std::string& serverName) {
  if (tcp->tcpFd() < 0) return fail("tls: not a socket stream");
  SSL* ssl = SSL_new(ctx->get());
  if (ssl == nullptr) return fail(tlsError("tls"));
  int fd = tcp->tcpFd();
  auto stream = std::make_unique<TlsStream>(std::move(tcp), ctx, ssl);
  if (SSL_set_fd(ssl, fd) != 1) return fail(tlsError("tls"));
  if (client) {
    in6_addr probe6;
    in_addr probe4;
    bool isIp = ::inet_pton(AF_INET, serverName.c_str(), &probe4) == 1 ||
                ::inet_pton(AF_INET6, serverName.c_str(), &probe6) == 1;
    if (isIp) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) != 1) {
        return fail(tlsError("tls"));
      }
    } else {
      // Server name indication and the name the certificate must carry.
      if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1 ||
          SSL_set1_host(ssl, serverName.c_str()) != 1) {
        return fail(tlsError("tls"));
      }
    }
  }
  return stream;
}

Result<std::unique_ptr<ByteStream>> startTls(std::unique_ptr<ByteStream> tcp,
                                             std::shared_ptr<TlsContext> ctx, bool client,
                                             const std::string& serverName,
                                             Clock::time_point deadline) {
  auto stream = newTlsStream(std::move(tcp), std::move(ctx), client, serverName);
  if (!stream) return fail(stream.error());
  if (auto s = (*stream)->handshake(client, deadline); !s) return fail(s.error());
  return std::unique_ptr<ByteStream>(std::move(*stream));
}

class SteppedTlsAccept final : public TlsAccept {
 public:
  explicit SteppedTlsAccept(std::unique_ptr<TlsStream> s) : stream_(std::move(s)) {}
  Result<std::unique_ptr<ByteStream>> advance() override {
    // A time already past: the handshake goes as far as the bytes there
    // allow and reports a timeout where it would wait. (A server's flight
    // fits the socket's send buffer, so the wait is for the client.)
    constexpr Clock::time_point kNoWait{Clock::duration(1)};
    auto s = stream_->handshake(false, kNoWait);
    if (s) return std::unique_ptr<ByteStream>(std::move(stream_));
    if (s.error().is(kTimeoutError)) return std::unique_ptr<ByteStream>();
    return fail(s.error());
  }

 private:
  std::unique_ptr<TlsStream> stream_;
};

}  // namespace

Result<std::unique_ptr<TlsAccept>> startTlsAccept(std::unique_ptr<ByteStream> tcp, std::shared_ptr<TlsContext> ctx) {
  auto stream = newTlsStream(std::move(tcp), std::move(ctx), false, {});
  if (!stream) return fail(stream.error());
  return std::unique_ptr<TlsAccept>(std::make_unique<SteppedTlsAccept>(std::move(*stream)));
}

Result<std::shared_ptr<TlsContext>> clientTlsContext() {
  SSL_CTX* ctx = newContext(TLS_client_method());
  if (ctx == nullptr) return fail(tlsError("tls client context"));
  auto owned = std::make_shared<TlsContext>(ctx);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail(tlsError("tls trust store"));
  // Without this a client would complete the handshake even if the certificate did not verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return owned;
}

Result<std::shared_ptr<TlsContext>> clientTlsContextWithCa(const std::string& caFile) {
  SSL_CTX* ctx = newContext(TLS_client_method());
  if (ctx == nullptr) return fail(tlsError("tls client context"));
  auto owned = std::make_shared<TlsContext>(ctx);
  // The default paths are not loaded, so a certificate from a public authority fails unless caFile
  // holds its root.
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    return fail(tlsError(fmt::format("tls certificate authority {}", caFile)));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return owned;
}

Result<std::shared_ptr<TlsContext>> serverTlsContext(const std::string& certFile,
                                                     const std::string& keyFile) {
  SSL_CTX* ctx = newContext(TLS_server_method());
  if (ctx == nullptr) return fail(tlsError("tls server context"));
  auto owned = std::make_shared<TlsContext>(ctx);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return fail(tlsError(fmt::format("tls certificate {}", certFile)));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail(tlsError(fmt::format("tls key {}", keyFile)));
  }
  // Finds a mismatched pair while the context is built, not at the first handshake. Either file
  // may be the wrong one, so the message names both.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return fail(tlsError(fmt::format("tls key {} does not match certificate {}", keyFile, certFile)));
  }
  return owned;
}

Result<std::unique_ptr<ByteStream>> connectTls(std::unique_ptr<ByteStream> tcp,
                                               std::shared_ptr<TlsContext> ctx,
                                               const std::string& serverName,
                                               ByteStream::Clock::time_point deadline) {
  return startTls(std::move(tcp), std::move(ctx), true, serverName, deadline);
}

Result<std::unique_ptr<ByteStream>> acceptTls(std::unique_ptr<ByteStream> tcp,
                                              std::shared_ptr<TlsContext> ctx,
                                              ByteStream::Clock::time_point deadline) {
  // serverName is read for clients alone, so a server passes an empty one.
  return startTls(std::move(tcp), std::move(ctx), false, {}, deadline);
}

}  // namespace vormel::net
