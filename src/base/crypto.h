// Small wrappers over the crypto library: random bytes, X25519, SHA-256,
// HMAC-SHA-256, HKDF-SHA-256, ChaCha20-Poly1305 (IETF) and Base64.
//
// Every operation reports failures of the underlying library as an Error
// value; none throws. The free functions are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::crypto {

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kSha256Size = 32;

using X25519Key = std::array<uint8_t, kX25519KeySize>;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// Bytes of a string as the crypto functions take them.
inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Overwrites secret material so that it does not linger in freed memory.
void wipe(std::span<uint8_t> secret);

// Compares without leaking through timing where the contents differ;
// different lengths compare unequal.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Fills out from the system's cryptographic random source.
Status randomBytes(std::span<uint8_t> out);

struct X25519KeyPair {
  X25519Key privateKey;
  X25519Key publicKey;
};

// A fresh key pair from the cryptographic random source.
Result<X25519KeyPair> generateX25519();
// The public key belonging to privateKey.
Result<X25519Key> x25519PublicKey(std::span<const uint8_t, kX25519KeySize> privateKey);
// Checks the length of a received public key and copies it. Any 32 bytes
// are a public key; low-order points are caught by x25519SharedSecret.
Result<X25519Key> parseX25519PublicKey(std::span<const uint8_t> raw);
// The shared secret of privateKey and peerPublic. Fails when the result is
// all zero bytes, which a low-order peer key produces.
Result<X25519Key> x25519SharedSecret(std::span<const uint8_t, kX25519KeySize> privateKey,
                                     std::span<const uint8_t, kX25519KeySize> peerPublic);

Result<Sha256Digest> sha256(std::span<const uint8_t> data);
// key may be empty.
Result<Sha256Digest> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// The pseudorandom key of HKDF-SHA-256; salt may be empty.
Result<Sha256Digest> hkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// Fills out (at most 255 * 32 bytes) with HKDF-SHA-256 output for info.
Status hkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                  std::span<uint8_t> out);

// ChaCha20-Poly1305 in its IETF form (32-byte key, 12-byte nonce, 16-byte
// tag), with optional associated data. The key is set once at creation; each seal
// or open only sets the nonce on a cipher context kept for the object's
// lifetime, so a message costs one pass over its bytes.
//
// Thread safety: seal and open use separate contexts, so one thread may seal
// while another opens; two concurrent seals (or two opens) on one object
// must be serialised by the caller.
class Aead {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kOverhead = 16;  // the tag
  using Nonce = std::array<uint8_t, kNonceSize>;

  static Result<Aead> create(std::span<const uint8_t, kKeySize> key);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Encrypts data in place and writes the authentication tag over data and
  // aad.
  Status seal(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
              std::span<uint8_t, kOverhead> tag, std::span<const uint8_t> aad = {});
  // Encrypts the pieces of in, one after the other, into out (as long as
  // all of them together), and writes the tag: one pass from the caller's
  // buffers to the sealed frame, without first copying the plaintext.
  Status sealGather(std::span<const uint8_t, kNonceSize> nonce,
                    std::initializer_list<std::span<const uint8_t>> in, std::span<uint8_t> out,
                    std::span<uint8_t, kOverhead> tag, std::span<const uint8_t> aad = {});
  // Checks tag and decrypts data in place. On failure data is zeroed.
  Status open(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
              std::span<const uint8_t, kOverhead> tag, std::span<const uint8_t> aad = {});
  // Checks tag and decrypts the pieces in place as one message, the first
  // piece's bytes first: a frame whose head and body were read into separate
  // buffers opens without first being joined. On failure every piece is
  // zeroed.
  Status openScatter(std::span<const uint8_t, kNonceSize> nonce,
                     std::initializer_list<std::span<uint8_t>> pieces,
                     std::span<const uint8_t, kOverhead> tag);

 private:
  struct Contexts;
  explicit Aead(std::unique_ptr<Contexts> ctx);
  Status openPieces(std::span<const uint8_t, kNonceSize> nonce,
                    std::initializer_list<std::span<uint8_t>> pieces,
                    std::span<const uint8_t, kOverhead> tag, std::span<const uint8_t> aad);
  std::unique_ptr<Contexts> ctx_;
};

// Ed25519 (RFC 8032). The private key is kept as the 32-byte seed followed
// by the 32-byte public key.
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519PrivateKey = std::array<uint8_t, kEd25519SeedSize + kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

// The key pair of a seed.
Result<Ed25519PrivateKey> ed25519FromSeed(std::span<const uint8_t, kEd25519SeedSize> seed);
// A fresh key pair from the cryptographic random source.
Result<Ed25519PrivateKey> generateEd25519();
inline std::span<const uint8_t, kEd25519PublicKeySize> ed25519PublicHalf(
    const Ed25519PrivateKey& key) {
  return std::span<const uint8_t, kEd25519PublicKeySize>(key.data() + kEd25519SeedSize,
                                                         kEd25519PublicKeySize);
}
Result<Ed25519Signature> ed25519Sign(const Ed25519PrivateKey& key, std::span<const uint8_t> msg);
// False for a bad signature, a signature of the wrong length or a public key
// that is not a valid point.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> msg,
                   std::span<const uint8_t> signature);

// RFC 4648 Base32 (A-Z, 2-7) without padding.
std::string base32Encode(std::span<const uint8_t> data);

// Standard alphabet with padding.
std::string base64Encode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace vormel::crypto
