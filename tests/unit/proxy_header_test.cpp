// Who a proxy says its client is: PROXY protocol headers (version 1 text,
// version 2 binary) read a byte at a time or whole, the trusted-proxy
// address sets, and the client named by Forwarded / X-Forwarded-For.
#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vormel::net {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> v2(uint8_t verCmd, uint8_t famProto, std::vector<uint8_t> block) {
  std::vector<uint8_t> h = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, verCmd, famProto,
                            static_cast<uint8_t>(block.size() >> 8), static_cast<uint8_t>(block.size())};
  h.insert(h.end(), block.begin(), block.end());
  return h;
}

TEST(ProxyHeader, NamesTheClientOrSaysWhatIsWrong) {
  std::vector<uint8_t> v6block(36, 0);
  v6block[0] = 0x20, v6block[1] = 0x01, v6block[2] = 0x0d, v6block[3] = 0xb8, v6block[15] = 0x07;
  std::vector<uint8_t> mapped(36, 0);
  mapped[10] = mapped[11] = 0xff, mapped[12] = 198, mapped[13] = 51, mapped[14] = 100, mapped[15] = 9;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string source;  // "" with ok: no address named
    bool ok;
    std::string error;
  } cases[] = {
      {"v1 TCP4", bytesOf("PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\r\n"), "203.0.113.7", true, ""},
      {"v1 TCP6", bytesOf("PROXY TCP6 2001:db8::7 2001:db8::1 51000 443\r\n"), "2001:db8::7", true, ""},
      {"v1 UNKNOWN", bytesOf("PROXY UNKNOWN\r\n"), "", true, ""},
      {"v1 family and address disagree", bytesOf("PROXY TCP4 2001:db8::7 10.0.0.1 1 2\r\n"), "", false,
       "proxy header: bad source address"},
      {"v1 bad line", bytesOf("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"), "", false,
       "proxy header: not a version 1 TCP4, TCP6 or UNKNOWN line"},
      {"v1 without its end", bytesOf("PROXY TCP4 " + std::string(120, '1')), "", false,
       "proxy header: version 1 line without its end"},
      {"v2 IPv4", v2(0x21, 0x11, {203, 0, 113, 8, 10, 0, 0, 1, 0xc3, 0x50, 0x01, 0xbb}), "203.0.113.8", true, ""},
      {"v2 IPv6", v2(0x21, 0x21, v6block), "2001:db8::7", true, ""},
      {"v2 IPv4-mapped IPv6", v2(0x21, 0x21, mapped), "198.51.100.9", true, ""},
      {"v2 LOCAL (a health check)", v2(0x20, 0x00, {}), "", true, ""},
      {"v2 short IPv4 block", v2(0x21, 0x11, {203, 0, 113}), "", false, "proxy header: short IPv4 address block"},
      {"v2 another version", v2(0x11, 0x11, {}), "", false, "proxy header: version 2 signature with another version"},
      {"v2 unknown command", v2(0x25, 0x11, {}), "", false, "proxy header: unknown command 5"},
      {"v2 unix socket", v2(0x21, 0x31, std::vector<uint8_t>(216, 0)), "", false,
       "proxy header: address family 3 is not IP"},
      {"v2 too long", v2(0x21, 0x11, std::vector<uint8_t>(600, 0)), "", false,
       "proxy header: 600 bytes of addresses, too many"},
      {"none: a request", bytesOf("GET / HTTP/1.1\r\n\r\n"), "", false,
       "proxy header: missing (a trusted balancer sends one first)"},
      {"none: a TLS hello", {0x16, 0x03, 0x01, 0x00}, "", false,
       "proxy header: missing (a trusted balancer sends one first)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = parseProxyHeader(c.bytes);
    if (!c.ok) {
      // Refused at the first byte that shows it, or at the end.
      ASSERT_FALSE(whole.has_value());
      EXPECT_EQ(whole.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    ASSERT_TRUE(whole->has_value());
    EXPECT_EQ((*whole)->source, c.source);
    EXPECT_EQ((*whole)->length, c.bytes.size());
    // The client's own bytes after it are left alone; every shorter prefix
    // asks for more.
    auto more = c.bytes;
    more.insert(more.end(), {0x16, 0x03, 0x01});
    auto followed = parseProxyHeader(more);
    ASSERT_TRUE(followed && *followed);
    EXPECT_EQ((*followed)->length, c.bytes.size());
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      auto part = parseProxyHeader(std::span(c.bytes).first(n));
      ASSERT_TRUE(part.has_value()) << n << ": " << part.error().message();
      EXPECT_FALSE(part->has_value()) << n;
    }
  }
}

TEST(ProxyHeader, AddressSetsMatchAddressesAndNetworks) {
  auto set = AddressSet::parse("10.0.0.7, 192.168.4.0/22 fd00:1::/32,::1");
  ASSERT_TRUE(set) << set.error().message();
  for (const char* in : {"10.0.0.7", "192.168.4.1", "192.168.7.255", "fd00:1:ffff::1", "::1", "::ffff:10.0.0.7"}) {
    EXPECT_TRUE(set->contains(in)) << in;
  }
  for (const char* out : {"10.0.0.8", "192.168.8.0", "fd00:2::1", "::2", "", "localhost"}) {
    EXPECT_FALSE(set->contains(out)) << out;
  }
  EXPECT_TRUE(AddressSet::parse("")->empty());
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "proxy.example", "10.0.0.256"}) {
    auto r = AddressSet::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("not an address or network: ")) << r.error().message();
  }
}

TEST(ProxyHeader, ForwardedNamesTheLastHopNotTrusted) {
  auto trusted = *AddressSet::parse("10.0.0.0/24");
  struct Case {
    const char* forwarded;
    const char* xff;
    std::optional<std::string> client;
  } cases[] = {
      {"", "198.51.100.1", "198.51.100.1"},
      // What the client claimed itself comes first and is not believed.
      {"", "6.6.6.6, 198.51.100.1, 10.0.0.5", "198.51.100.1"},
      {"", "198.51.100.1:4711", "198.51.100.1"},
      {"for=198.51.100.2;proto=https", "6.6.6.6", "198.51.100.2"},
      {"for=\"[2001:db8::9]:443\", for=10.0.0.5", "", "2001:db8::9"},
      {"For=_hidden, for=10.0.0.5", "", std::nullopt},
      {"", "garbage, 10.0.0.5", std::nullopt},
      {"", "10.0.0.5, 10.0.0.6", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forwardedClient(c.forwarded, c.xff, trusted), c.client) << c.forwarded << " | " << c.xff;
  }
}

}  // namespace
}  // namespace vormel::net
