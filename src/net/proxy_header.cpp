#include "net/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace vormel::net {

namespace {

// addr as 4 or 16 bytes; false when it is no address.
bool parseAddress(std::string_view text, bool& v6, uint8_t out[16]) {
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), out) == 1) {
    v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out) == 1) {
    // An IPv4-mapped IPv6 address is the IPv4 one.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out, mapped, 12) == 0) {
      std::memmove(out, out + 12, 4);
      v6 = false;
      return true;
    }
    v6 = true;
    return true;
  }
  return false;
}

std::string canonical(bool v6, const uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  return text;
}

// A bare address as canonical text, or nullopt.
std::optional<std::string> canonicalAddress(std::string_view text) {
  bool v6;
  uint8_t b[16];
  if (!parseAddress(text, v6, b)) return std::nullopt;
  return canonical(v6, b);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// One node of a Forwarded "for=" or an X-Forwarded-For entry: an address,
// maybe quoted, an IPv6 one in brackets, maybe with a port.
std::optional<std::string> nodeAddress(std::string_view node) {
  node = trim(node);
  if (node.size() >= 2 && node.front() == '"' && node.back() == '"') node = node.substr(1, node.size() - 2);
  if (!node.empty() && node.front() == '[') {
    const size_t close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return canonicalAddress(node.substr(1, close - 1));
  }
  if (auto a = canonicalAddress(node)) return a;
  // "1.2.3.4:5678"
  const size_t colon = node.rfind(':');
  if (colon != std::string_view::npos && node.find(':') == colon) return canonicalAddress(node.substr(0, colon));
  return std::nullopt;
}

}  // namespace

Result<AddressSet> AddressSet::parse(std::string_view list) {
  AddressSet set;
  std::string normalised(list);
  std::replace(normalised.begin(), normalised.end(), ',', ' ');
  for (std::string_view item : splitOn(normalised, ' ')) {
    item = trim(item);
    if (item.empty()) continue;
    Net n{};
    const size_t slash = item.find('/');
    if (!parseAddress(item.substr(0, slash), n.v6, n.bytes)) {
      return fail(fmt::format("not an address or network: {:?}", std::string(item)));
    }
    const int bits = n.v6 ? 128 : 32;
    n.prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view p = item.substr(slash + 1);
      int v = 0;
      if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          (v = std::stoi(std::string(p))) > bits) {
        return fail(fmt::format("not an address or network: {:?}", std::string(item)));
      }
      n.prefix = v;
    }
    set.nets_.push_back(n);
  }
  return set;
}

bool AddressSet::contains(std::string_view addr) const {
  bool v6;
  uint8_t b[16];
  if (!parseAddress(addr, v6, b)) return false;
  for (const Net& n : nets_) {
    if (n.v6 != v6) continue;
    const int whole = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(n.bytes, b, whole) != 0) continue;
    if (rest != 0) {
      const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((n.bytes[whole] & mask) != (b[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

Result<std::optional<ProxyHeader>> parseProxyHeader(std::span<const uint8_t> bytes) {
  static const uint8_t kV2[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
  const auto prefixOf = [&](std::span<const uint8_t> sig) {
    const size_t n = std::min(bytes.size(), sig.size());
    return std::memcmp(bytes.data(), sig.data(), n) == 0;
  };
  static const uint8_t kV1[6] = {'P', 'R', 'O', 'X', 'Y', ' '};
  if (prefixOf(kV2)) {
    if (bytes.size() < 16) return std::optional<ProxyHeader>();
    if ((bytes[12] >> 4) != 2) return fail("proxy header: version 2 signature with another version");
    const int command = bytes[12] & 0x0f;
    const size_t len = (size_t(bytes[14]) << 8) | bytes[15];
    if (16 + len > kMaxProxyHeader) return fail(fmt::format("proxy header: {} bytes of addresses, too many", len));
    if (bytes.size() < 16 + len) return std::optional<ProxyHeader>();
    ProxyHeader h;
    h.length = 16 + len;
    if (command == 0) return std::optional(h);  // LOCAL: the balancer itself
    if (command != 1) return fail(fmt::format("proxy header: unknown command {}", command));
    const int family = bytes[13] >> 4;
    const uint8_t* a = bytes.data() + 16;
    if (family == 1) {  // IPv4: source, destination, ports
      if (len < 12) return fail("proxy header: short IPv4 address block");
      h.source = canonical(false, a);
    } else if (family == 2) {
      if (len < 36) return fail("proxy header: short IPv6 address block");
      uint8_t b[16];
      std::memcpy(b, a, 16);
      bool v6 = true;
      // A mapped IPv4 address is the IPv4 one.
      static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, mapped, 12) == 0) {
        std::memmove(b, b + 12, 4);
        v6 = false;
      }
      h.source = canonical(v6, b);
    } else if (family != 0) {
      return fail(fmt::format("proxy header: address family {} is not IP", family));
    }
    return std::optional(h);
  }
  if (prefixOf(kV1)) {
    // "PROXY TCP4 1.2.3.4 5.6.7.8 1111 2222\r\n", at most 107 bytes.
    constexpr size_t kMaxV1 = 107;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kMaxV1));
    const size_t end = text.find("\r\n");
    if (end == std::string_view::npos) {
      if (bytes.size() >= kMaxV1) return fail("proxy header: version 1 line without its end");
      return std::optional<ProxyHeader>();
    }
    const auto fields = splitOn(text.substr(0, end), ' ');
    ProxyHeader h;
    h.length = end + 2;
    if (fields.size() >= 2 && fields[1] == "UNKNOWN") return std::optional(h);
    if (fields.size() != 6 || (fields[1] != "TCP4" && fields[1] != "TCP6")) {
      return fail("proxy header: not a version 1 TCP4, TCP6 or UNKNOWN line");
    }
    bool v6;
    uint8_t b[16];
    if (!parseAddress(fields[2], v6, b) || v6 != (fields[1] == "TCP6")) {
      return fail("proxy header: bad source address");
    }
    h.source = canonical(v6, b);
    return std::optional(h);
  }
  return fail("proxy header: missing (a trusted balancer sends one first)");
}

std::optional<std::string> forwardedClient(std::string_view forwarded, std::string_view xForwardedFor,
                                           const AddressSet& trusted) {
  std::vector<std::string> hops;
  if (!trim(forwarded).empty()) {
    for (std::string_view element : splitOn(forwarded, ',')) {
      for (std::string_view pair : splitOn(element, ';')) {
        pair = trim(pair);
        if (pair.size() > 4 && (pair[0] == 'f' || pair[0] == 'F') && (pair[1] == 'o' || pair[1] == 'O') &&
            (pair[2] == 'r' || pair[2] == 'R') && pair[3] == '=') {
          auto a = nodeAddress(pair.substr(4));
          hops.push_back(a ? *a : std::string());
        }
      }
    }
  } else {
    for (std::string_view entry : splitOn(xForwardedFor, ',')) {
      if (trim(entry).empty()) continue;
      auto a = nodeAddress(entry);
      hops.push_back(a ? *a : std::string());
    }
  }
  // From the nearest hop outwards, past the proxies we trust.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (it->empty()) return std::nullopt;  // an obfuscated or broken hop: no further hop is believed
    if (!trusted.contains(*it)) return *it;
  }
  return std::nullopt;
}

}  // namespace vormel::net
