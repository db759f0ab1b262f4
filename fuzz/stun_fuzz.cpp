// STUN answers come from the network before anything is known about their
// sender: any bytes must decode to a port or an error, never read past the
// datagram. The transaction ID is the one the bytes carry, so that the
// attribute walk is reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::protocol;
  StunTransactionId id{};
  if (size >= kStunHeaderSize) std::copy_n(data + 8, id.size(), id.begin());
  (void)decodeStunMappedPort(std::span<const uint8_t>(data, size), id);
  return 0;
}
