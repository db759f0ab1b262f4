// The two STUN messages the NAT probe uses: a Binding Request with no
// attributes, and the port of the XOR-MAPPED-ADDRESS in a Binding success
// response.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vormel::protocol {

inline constexpr size_t kStunHeaderSize = 20;
inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
using StunTransactionId = std::array<uint8_t, 12>;
// A well-formed message that answers another request (a late or stray one).
inline constexpr ErrorTag kStunOtherTransaction{"stun: response to another request"};

// A fresh random transaction ID.
Result<StunTransactionId> newStunTransactionId();

std::array<uint8_t, kStunHeaderSize> encodeStunBindingRequest(const StunTransactionId& id);

// The public port a Binding success response to `id` reports. Errors: not a
// well-formed STUN message, not a success response to this request, or no
// usable XOR-MAPPED-ADDRESS attribute.
Result<uint16_t> decodeStunMappedPort(std::span<const uint8_t> msg, const StunTransactionId& id);

}  // namespace vormel::protocol
