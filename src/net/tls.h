// TLS streams over TCP (OpenSSL), with the same deadlines and
// close-from-any-thread behaviour as the plain TCP stream.
//
// A TLS stream is one OpenSSL connection shared by a reader and a writer:
// every call into the library holds the stream's lock, waiting for the
// socket does not, so a blocked read never holds up a write.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/websocket.h"

namespace vormel::net {

class TlsContext;  // an SSL_CTX; shared by the streams made from it

// For clients: the system trust store through the library's default verify
// paths (SSL_CERT_FILE and SSL_CERT_DIR apply), the peer's certificate and
// host name checked.
Result<std::shared_ptr<TlsContext>> clientTlsContext();
// For clients of a known certificate authority (tests, private relays).
Result<std::shared_ptr<TlsContext>> clientTlsContextWithCa(const std::string& caFile);
// For servers: a PEM certificate chain and its private key; errors name the
// file that failed.
Result<std::shared_ptr<TlsContext>> serverTlsContext(const std::string& certFile,
                                                     const std::string& keyFile);

// Runs the client handshake over tcp (which must be a socket stream) for
// serverName (a DNS name or an IP address, checked against the certificate).
Result<std::unique_ptr<ByteStream>> connectTls(std::unique_ptr<ByteStream> tcp,
                                               std::shared_ptr<TlsContext> ctx,
                                               const std::string& serverName,
                                               ByteStream::Clock::time_point deadline);
// Runs the server handshake over an accepted socket stream.
Result<std::unique_ptr<ByteStream>> acceptTls(std::unique_ptr<ByteStream> tcp,
                                              std::shared_ptr<TlsContext> ctx,
                                              ByteStream::Clock::time_point deadline);

// A server handshake taken as far as what has arrived allows, for a
// connection parked between the client's flights.
class TlsAccept {
 public:
  virtual ~TlsAccept() = default;
  // The stream once the handshake is done; null while it waits for the
  // client's next bytes.
  virtual Result<std::unique_ptr<ByteStream>> advance() = 0;
};
Result<std::unique_ptr<TlsAccept>> startTlsAccept(std::unique_ptr<ByteStream> tcp, std::shared_ptr<TlsContext> ctx);

// True when the first byte a client sent opens a TLS handshake record.
inline bool looksLikeTls(uint8_t firstByte) { return firstByte == 0x16; }

}  // namespace vormel::net
