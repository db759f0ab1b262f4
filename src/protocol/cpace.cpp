/*
 * Computes one party's half of the exchange. The password and session id are hashed to a group
 * element, a random scalar turns it into the share to send, and the same scalar with the peer's
 * share gives the session key. Nothing is kept between calls, so the caller holds the scalar from
 * one step to the next. Both parties must pass the same sid, ya and yb in the same roles, or their
 * keys differ.
 */
#include "protocol/cpace.h"

#include <sodium.h>

#include <algorithm>

namespace vormel::protocol::cpace {
namespace {

constexpr std::string_view kDsi = "CPaceRistretto255";
constexpr std::string_view kDsiIsk = "CPaceRistretto255_ISK";
// The generator string pads the password field up to one SHA-512 block, so
// that the password's bytes end the first block whatever their length
// (up to about 100 bytes).
constexpr size_t kHashBlock = 128;

Status ready() {
  if (sodium_init() < 0) return fail("libsodium failed to initialise");
  return {};
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Counts the length bytes appendLv writes for n: 1 up to 127, 2 from 128 to 16383.
size_t lvPrefixSize(size_t n) {
  size_t k = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++k;
  }
  return k;
}

}  // namespace

void appendLv(std::vector<uint8_t>& out, std::span<const uint8_t> field) {
  size_t n = field.size();
  // Runs at least once, so an empty field still adds one zero byte. A length of 200 becomes 0xC8
  // 0x01.
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(b);
  } while (n != 0);
  out.insert(out.end(), field.begin(), field.end());
}

Result<Point> generator(std::string_view password, std::span<const uint8_t> sid) {
  if (auto st = ready(); !st) return fail(st.error());
  // The leading 1 is the pad's own length byte. An 8-byte password gives 1 + 1 + 8 + 1 + 17 = 28,
  // so the pad is 100 zeros and the first three fields fill 128 bytes.
  size_t used = 1 + lvPrefixSize(password.size()) + password.size() + lvPrefixSize(kDsi.size()) + kDsi.size();
  std::vector<uint8_t> zpad(used < kHashBlock ? kHashBlock - used : 0, 0);
  std::vector<uint8_t> s;
  appendLv(s, bytes(kDsi));
  appendLv(s, bytes(password));
  appendLv(s, zpad);
  appendLv(s, bytes(kChannelId));
  appendLv(s, sid);
  std::array<uint8_t, crypto_hash_sha512_BYTES> h;
  crypto_hash_sha512(h.data(), s.data(), s.size());
  sodium_memzero(s.data(), s.size());
  Point g;
  crypto_core_ristretto255_from_hash(g.data(), h.data());
  sodium_memzero(h.data(), h.size());
  return g;
}

Result<Scalar> randomScalar() {
  if (auto st = ready(); !st) return fail(st.error());
  Scalar y;
  static const Scalar zero{};
  do {
    // Zero is drawn again because it would make the share the identity.
    crypto_core_ristretto255_scalar_random(y.data());
  } while (sodium_memcmp(y.data(), zero.data(), y.size()) == 0);
  return y;
}

Result<Point> publicShare(const Scalar& y, const Point& g) {
  if (auto st = ready(); !st) return fail(st.error());
  Point out;
  if (crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) != 0) {
    return fail("cpace: share is the identity");
  }
  return out;
}

Result<Isk> sharedIsk(const Scalar& y, std::span<const uint8_t> peer, std::span<const uint8_t> sid,
                      std::span<const uint8_t> ya, std::span<const uint8_t> yb) {
  if (auto st = ready(); !st) return fail(st.error());
  // libsodium takes a bare pointer and reads 32 bytes, so the length must be checked first.
  if (peer.size() != kPointSize) return fail("cpace: bad point size");
  Point k;
  // Fails for a non-canonical encoding and for an identity result, which a
  // peer sending the identity (or a point that is not in the group) forces.
  if (crypto_scalarmult_ristretto255(k.data(), y.data(), peer.data()) != 0) {
    return fail("cpace: invalid peer point");
  }
  std::vector<uint8_t> t;
  appendLv(t, bytes(kDsiIsk));
  appendLv(t, sid);
  appendLv(t, k);
  appendLv(t, ya);
  appendLv(t, {});
  appendLv(t, yb);
  appendLv(t, {});
  Isk isk;
  crypto_hash_sha512(isk.data(), t.data(), t.size());
  sodium_memzero(t.data(), t.size());
  sodium_memzero(k.data(), k.size());
  return isk;
}

}  // namespace vormel::protocol::cpace
