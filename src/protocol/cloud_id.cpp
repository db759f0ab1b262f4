#include "protocol/cloud_id.h"

#include <algorithm>
#include <cctype>

namespace vormel::protocol {

std::string fingerprint(std::span<const uint8_t, crypto::kEd25519PublicKeySize> publicKey) {
  // SHA-256 cannot fail on a valid input short of a broken library; an
  // empty ID then makes every comparison fail rather than match.
  auto digest = crypto::sha256(publicKey);
  if (!digest) return {};
  std::string id = crypto::base32Encode(*digest).substr(0, kHostIdLength);
  std::ranges::transform(id, id.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

bool isHostId(std::string_view text) {
  return text.size() == kHostIdLength && std::ranges::all_of(text, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
         });
}

}  // namespace vormel::protocol
