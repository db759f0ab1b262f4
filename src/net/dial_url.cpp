// WebSocket clients by URL: ws:// and wss://, directly or through the
// environment's HTTP proxy.
#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "base/crypto.h"
#include "net/tls.h"
#include "net/websocket.h"

namespace vormel::net {
namespace {

using Clock = ByteStream::Clock;

struct Url {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;

  std::string hostPort() const {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                               : fmt::format("{}:{}", host, port);
  }
};

Result<Url> parseUrl(std::string_view text) {
  Url url;
  if (text.starts_with("wss://")) {
    url.secure = true;
    text.remove_prefix(6);
  } else if (text.starts_with("ws://")) {
    text.remove_prefix(5);
  } else {
    return fail(fmt::format("websocket url {:?}: scheme must be ws or wss", std::string(text)));
  }
  auto slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  if (authority.empty()) return fail("websocket url: missing host");
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("websocket url: unclosed [");
    url.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return fail("websocket url: bad port");
      url.port = std::string(authority.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) url.port = std::string(authority.substr(colon + 1));
  }
  if (url.port.empty()) url.port = url.secure ? "443" : "80";
  if (url.host.empty() || url.port.find_first_not_of("0123456789") != std::string::npos ||
      url.port.size() > 5 || std::stoi(url.port) > 65535) {
    return fail("websocket url: bad host or port");
  }
  return url;
}

std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when no_proxy names host: "*", the host itself, or a domain it is in
// (with or without a leading dot).
bool bypassesProxy(const std::string& host) {
  std::string list = envFirst({"no_proxy", "NO_PROXY"});
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (auto colon = entry.rfind(':'); colon != std::string_view::npos &&
                                       entry.find(':') == colon) {
      entry = entry.substr(0, colon);  // "name:port": the name decides
    }
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

struct Proxy {
  std::string hostPort;
  std::string authorization;  // "Basic ..." or empty
};

Result<std::optional<Proxy>> proxyFor(const Url& url) {
  std::string value = url.secure ? envFirst({"https_proxy", "HTTPS_PROXY"})
                                 : envFirst({"http_proxy", "HTTP_PROXY"});
  if (value.empty() || bypassesProxy(url.host)) return std::optional<Proxy>{};
  std::string_view v = value;
  if (auto scheme = v.find("://"); scheme != std::string_view::npos) {
    if (v.substr(0, scheme) != "http") {
      return fail(fmt::format("proxy {}: only http:// proxies are supported",
                              std::string(v.substr(0, scheme))));
    }
    v.remove_prefix(scheme + 3);
  }
  if (auto slash = v.find('/'); slash != std::string_view::npos) v = v.substr(0, slash);
  Proxy proxy;
  if (auto at = v.rfind('@'); at != std::string_view::npos) {
    proxy.authorization = "Basic " + crypto::base64Encode(crypto::bytesOf(v.substr(0, at)));
    v.remove_prefix(at + 1);
  }
  proxy.hostPort = std::string(v);
  if (proxy.hostPort.find(':') == std::string::npos ||
      (proxy.hostPort.front() == '[' && proxy.hostPort.back() == ']')) {
    proxy.hostPort += ":80";
  }
  return std::optional<Proxy>(std::move(proxy));
}

// Asks the proxy for a tunnel to target; on success the stream carries the
// target's bytes.
Status connectThrough(ByteStream& stream, const Proxy& proxy, const std::string& target,
                      Clock::time_point deadline) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "\r\n";
  std::span<const uint8_t> parts[1] = {crypto::bytesOf(req)};
  if (auto s = stream.writeAll(parts, deadline); !s) return fail(Error::wrap("proxy", s.error()));
  // Read byte by byte up to the end of the answer's head, so that nothing of
  // the tunnel is consumed here.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 16384) return fail("proxy: answer too large");
    uint8_t c;
    auto r = stream.readSome(&c, 1, deadline);
    if (!r) return fail(Error::wrap("proxy", r.error()));
    head.push_back(static_cast<char>(c));
  }
  std::string status = head.substr(0, head.find("\r\n"));
  if (!(status.starts_with("HTTP/1.1 200") || status.starts_with("HTTP/1.0 200"))) {
    return fail(fmt::format("proxy {}: {}", proxy.hostPort, status));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<WebSocketConn>> dialWebSocketUrl(const std::string& urlText,
                                                        std::chrono::milliseconds timeout,
                                                        size_t readLimit,
                                                        std::shared_ptr<TlsContext> tls) {
  auto url = parseUrl(urlText);
  if (!url) return fail(url.error());
  const auto deadline = Clock::now() + timeout;
  auto proxy = proxyFor(*url);
  if (!proxy) return fail(proxy.error());
  auto tcp = TcpStream::dial(*proxy ? (*proxy)->hostPort : url->hostPort(), timeout);
  if (!tcp) return fail(tcp.error());
  std::unique_ptr<ByteStream> stream = std::move(*tcp);
  if (*proxy) {
    if (auto s = connectThrough(*stream, **proxy, url->hostPort(), deadline); !s) {
      return fail(s.error());
    }
  }
  if (url->secure) {
    if (!tls) {
      auto ctx = clientTlsContext();
      if (!ctx) return fail(ctx.error());
      tls = std::move(*ctx);
    }
    auto secured = connectTls(std::move(stream), tls, url->host, deadline);
    if (!secured) return fail(Error::wrap(fmt::format("dial {}", url->hostPort()), secured.error()));
    stream = std::move(*secured);
  }
  const bool defaultPort = url->port == (url->secure ? "443" : "80");
  std::string hostHeader = defaultPort ? (url->host.find(':') != std::string::npos
                                              ? "[" + url->host + "]"
                                              : url->host)
                                       : url->hostPort();
  return upgradeWebSocketClient(std::move(stream), hostHeader, url->path, deadline, readLimit);
}

}  // namespace vormel::net
