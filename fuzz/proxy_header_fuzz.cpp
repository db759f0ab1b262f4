// What a balancer (or anyone posing as one) sends before the request, and
// what an HTTP proxy's forwarding headers say: the first byte picks the
// parser, the rest is its input. A header never claims more bytes than it
// was given; the client named is always an address in canonical form.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/proxy_header.h"

using namespace vormel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  auto isAddress = [](const std::string& a) {
    uint8_t b[16];
    return ::inet_pton(AF_INET, a.c_str(), b) == 1 || ::inet_pton(AF_INET6, a.c_str(), b) == 1;
  };
  if (data[0] & 1) {
    auto h = net::parseProxyHeader(rest);
    if (h && *h) {
      if ((*h)->length > rest.size() || (*h)->length > net::kMaxProxyHeader) std::abort();
      if (!(*h)->source.empty() && !isAddress((*h)->source)) std::abort();
    }
  } else {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const size_t cut = text.find('\n');
    static const auto trusted = *net::AddressSet::parse("10.0.0.0/8, fd00::/8");
    auto client = net::forwardedClient(text.substr(0, cut), cut == std::string_view::npos ? "" : text.substr(cut + 1), trusted);
    if (client && (!isAddress(*client) || trusted.contains(*client))) std::abort();
    (void)net::AddressSet::parse(text);
  }
  return 0;
}
