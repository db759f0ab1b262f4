/*
 * Encodes a STUN Binding request without attributes and extracts the mapped port from the answer.
 * The caller draws a random transaction id, puts it in the request and hands the same id to the
 * decoder, which matches the answer by it. Everything here works on byte buffers; sending,
 * receiving and retrying are left to the caller.
 */
#include "protocol/stun.h"

#include <algorithm>

#include "base/crypto.h"

namespace vormel::protocol {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kXorMappedAddress = 0x0020;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

Result<StunTransactionId> newStunTransactionId() {
  StunTransactionId id{};
  if (auto st = crypto::randomBytes(id); !st) return fail(st.error());
  return id;
}

std::array<uint8_t, kStunHeaderSize> encodeStunBindingRequest(const StunTransactionId& id) {
  std::array<uint8_t, kStunHeaderSize> out{};
  out[0] = kBindingRequest >> 8;
  out[1] = kBindingRequest & 0xff;
  // out[2..3]: no attributes, length 0
  out[4] = kStunMagicCookie >> 24;
  out[5] = (kStunMagicCookie >> 16) & 0xff;
  out[6] = (kStunMagicCookie >> 8) & 0xff;
  out[7] = kStunMagicCookie & 0xff;
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

Result<uint16_t> decodeStunMappedPort(std::span<const uint8_t> msg, const StunTransactionId& id) {
  if (msg.size() < kStunHeaderSize) return fail("stun: message shorter than its header");
  const uint8_t* p = msg.data();
  if ((p[0] & 0xC0) != 0) return fail("stun: not a STUN message");
  const size_t length = be16(p + 2);
  // Bytes beyond the stated length are tolerated but never parsed.
  if (length % 4 != 0 || kStunHeaderSize + length > msg.size()) return fail("stun: bad message length");
  if (be32(p + 4) != kStunMagicCookie) return fail("stun: bad magic cookie");
  // Checked before the message type and failed with its own tag, so a caller can tell an answer to
  // another request from a malformed one.
  if (!std::equal(id.begin(), id.end(), p + 8)) return fail(Error(kStunOtherTransaction.name, &kStunOtherTransaction));
  if (be16(p) != kBindingSuccess) return fail("stun: not a Binding success response");
  // Attributes: type, length, value padded to 4 bytes; all within `length`.
  size_t at = kStunHeaderSize;
  const size_t end = kStunHeaderSize + length;
  // The padded check below keeps at from passing end, so this unsigned subtraction cannot wrap.
  while (end - at >= 4) {
    const uint16_t type = be16(p + at);
    const size_t len = be16(p + at + 2);
    // Rounds up to a multiple of 4: a length of 5 occupies 8 bytes.
    const size_t padded = (len + 3) & ~size_t{3};
    if (padded > end - at - 4) return fail("stun: attribute runs past the message");
    if (type == kXorMappedAddress) {
      // Reserved byte, family (1: IPv4, 2: IPv6), port XOR the cookie's top half.
      if (len < 8 || (p[at + 5] != 1 && p[at + 5] != 2)) return fail("stun: malformed XOR-MAPPED-ADDRESS");
      // With the standard cookie 0x2112A442, 0xE242 on the wire becomes 0xC350, port 50000.
      return static_cast<uint16_t>(be16(p + at + 6) ^ (kStunMagicCookie >> 16));
    }
    at += 4 + padded;
  }
  return fail("stun: no XOR-MAPPED-ADDRESS in the response");
}

}  // namespace vormel::protocol
