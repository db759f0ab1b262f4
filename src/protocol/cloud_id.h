// The name a Cloud Connect host goes by: a short digest of its Ed25519
// public key. The host derives it for itself and the relay derives it from
// the key a host proves it holds, so a host cannot register under another
// host's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace vormel::protocol {

inline constexpr size_t kHostIdLength = 16;

// SHA-256 of the public key in lower-case unpadded Base32, first 16
// characters (80 bits): letters a-z and digits 2-7.
std::string fingerprint(std::span<const uint8_t, crypto::kEd25519PublicKeySize> publicKey);

// True for text that has the form of a host ID (16 of a-z, 2-7).
bool isHostId(std::string_view text);

}  // namespace vormel::protocol
