/*
 * Computes TURN logins on demand from the shared secret and wraps them as JSON for the host, with
 * the expiry set to the caller's now plus the configured lifetime.
 */
#include "relay/turn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "base/crypto.h"

namespace vormel::relay {

Result<TurnCredential> turnCredential(const std::string& secret, const std::string& hostId,
                                      std::chrono::system_clock::time_point expiry) {
  // Cut to whole seconds: an expiry 1000.9 s after the epoch for host "h" gives the user name
  // "1000:h".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  TurnCredential c;
  c.username = fmt::format("{}:{}", seconds, hostId);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &macLen) == nullptr) {
    return fail("turn credential: HMAC-SHA1 failed");
  }
  // Only the macLen bytes HMAC wrote (20 for SHA-1) are encoded; the rest of the buffer is
  // uninitialised.
  c.credential = crypto::base64Encode(std::span<const uint8_t>(mac, macLen));
  return c;
}

Result<nlohmann::json> iceFor(const TurnSettings& turn, const std::string& hostId,
                              std::chrono::system_clock::time_point now) {
  if (!turn.enabled()) return nlohmann::json(nullptr);
  auto c = turnCredential(turn.secret, hostId, now + turn.ttl);
  if (!c) return fail(c.error());
  return nlohmann::json{{"urls", turn.urls}, {"username", c->username}, {"credential", c->credential}};
}

}  // namespace vormel::relay
