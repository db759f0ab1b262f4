// Where a connection really comes from when a proxy stands in front: the
// PROXY protocol header a TCP balancer puts before the client's bytes
// (version 1, text, and version 2, binary), the Forwarded and
// X-Forwarded-For headers of an HTTP proxy, and the set of proxy addresses
// trusted to say so. From any other peer these say nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::net {

// Addresses and networks ("10.0.0.7", "10.0.0.0/24", "fd00::/64"), as a
// settings value names them, separated by commas or spaces.
class AddressSet {
 public:
  static Result<AddressSet> parse(std::string_view list);
  // addr in canonical text ("127.0.0.1", "::1").
  bool contains(std::string_view addr) const;
  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    bool v6;
    uint8_t bytes[16];
    int prefix;
  };
  std::vector<Net> nets_;
};

// The client's address as canonical text ("" when the header names none:
// a version 2 LOCAL command, a balancer's own health check, or version 1
// UNKNOWN), and how many bytes the header took.
struct ProxyHeader {
  std::string source;
  size_t length = 0;
};

// The largest header: version 2 with its address block and TLVs is capped
// here (a balancer's TLVs are a few dozen bytes).
inline constexpr size_t kMaxProxyHeader = 536;

// Parses the header at the start of bytes: nullopt while more bytes are
// needed, an error when they are not a PROXY protocol header.
Result<std::optional<ProxyHeader>> parseProxyHeader(std::span<const uint8_t> bytes);

// The client an HTTP proxy names: of the addresses the Forwarded header's
// "for=" parameters (or else X-Forwarded-For) list, the last one that is
// not itself a trusted proxy; nullopt when they name none that parses.
std::optional<std::string> forwardedClient(std::string_view forwarded, std::string_view xForwardedFor,
                                           const AddressSet& trusted);

}  // namespace vormel::net
