// CPace over ristretto255: the balanced password-authenticated key exchange
// under handshake version 2. Both parties derive a generator from the
// password and the session id, send a random multiple of it, and hash the
// product of their secret scalar and the peer's point into the intermediate
// session key (ISK). Without the password a party can test one guess per
// exchange it takes part in, and a recording of an exchange gives nothing to
// test guesses against.
//
// Encodings: length-value concatenation (LEB128 length, then the bytes)
// for every hashed field; SHA-512 for the generator string and the ISK.
// The free functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::protocol::cpace {

inline constexpr size_t kPointSize = 32;
inline constexpr size_t kScalarSize = 32;
inline constexpr size_t kIskSize = 64;
// The channel identifier mixed into the generator: binds the exchange to
// this protocol and version.
inline constexpr std::string_view kChannelId = "vormel-v2";

using Point = std::array<uint8_t, kPointSize>;
using Scalar = std::array<uint8_t, kScalarSize>;
using Isk = std::array<uint8_t, kIskSize>;

// Length-value concatenation: each field prefixed by its length in LEB128.
void appendLv(std::vector<uint8_t>& out, std::span<const uint8_t> field);

// The generator of password and sid (channel identifier kChannelId).
Result<Point> generator(std::string_view password, std::span<const uint8_t> sid);
// A uniformly random non-zero scalar.
Result<Scalar> randomScalar();
// y * g. Fails when the result is the identity (y zero).
Result<Point> publicShare(const Scalar& y, const Point& g);
// The ISK from the own secret y and the peer's point: K = y * peer, then
// SHA-512(lv("CPaceRistretto255_ISK") || lv(sid) || lv(K) || lv(Ya) || lv("")
// || lv(Yb) || lv("")), with Ya the initiator's (client's) point. Fails when
// peer is not a valid encoding or K is the identity: such a peer is refused.
Result<Isk> sharedIsk(const Scalar& y, std::span<const uint8_t> peer, std::span<const uint8_t> sid,
                      std::span<const uint8_t> ya, std::span<const uint8_t> yb);

}  // namespace vormel::protocol::cpace
