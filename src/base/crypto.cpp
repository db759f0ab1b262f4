#include "base/crypto.h"

#include <fmt/core.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace vormel::crypto {
namespace {

// The library's int-sized length parameters limit one call; longer inputs
// are processed in pieces of this size (a multiple of 3 and of 4, which the
// Base64 codecs need).
constexpr size_t kMaxPiece = size_t{3} << 28;

// "<op>: <first queued library reason>", leaving the library's per-thread
// error queue empty.
Error libraryError(std::string_view op) {
  // Takes the oldest queued entry, then drops the rest. Entries left behind would turn up as the
  // reason of a later, unrelated failure on this thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string msg(op);
  msg += ": ";
  // Nothing is queued when, for example, the library call succeeded but the caller's own length
  // check did not.
  if (code == 0) {
    msg += "crypto library failure";
  } else {
    const char* reason = ERR_reason_error_string(code);
    msg += reason != nullptr ? reason : fmt::format("error {:#x}", code);
  }
  return Error(std::move(msg));
}

// The deleters below let unique_ptr own the library's C objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Algorithm handles are fetched once and kept for the process's lifetime:
// a fetch per call would cost a provider lookup each time.
EVP_MAC* hmacAlgorithm() {
  // Initialisation of the static runs once even if several threads arrive together. A null result
  // is kept as well, so callers test the handle before use.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
EVP_CIPHER* chachaAlgorithm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

char* sha256Name() {
  // Writable because the OSSL_PARAM constructor takes a non-const char pointer, and static so that
  // the pointer stays valid after the return.
  static char name[] = "SHA256";
  return name;
}

// Constant-time test for an all-zero buffer.
bool allZero(std::span<const uint8_t> b) {
  uint8_t acc = 0;
  // Every byte is read with no early exit, so the time does not tell where the first non-zero byte
  // is.
  for (uint8_t v : b) acc |= v;
  return acc == 0;
}

}  // namespace

// OPENSSL_cleanse() is used because a compiler may drop a plain memset() on a buffer that is not
// read again.
void wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

// Different lengths return false at once, so the time may reveal the lengths but not where the
// contents differ. Two empty spans are equal.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status randomBytes(std::span<uint8_t> out) {
  for (size_t off = 0; off < out.size();) {
    // RAND_bytes() takes an int length. A request for 1000000000 bytes takes two rounds, 805306368
    // and then 194693632; an empty one succeeds without a call.
    size_t n = std::min(out.size() - off, kMaxPiece);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) return fail(libraryError("random"));
    off += n;
  }
  return {};
}

Result<X25519KeyPair> generateX25519() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return fail(libraryError("x25519 keygen"));
  X25519KeyPair pair;
  // The lengths go in as buffer capacities and come back as the bytes written, which is why they
  // are checked after the calls.
  size_t privLen = pair.privateKey.size();
  size_t pubLen = pair.publicKey.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.privateKey.data(), &privLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &pubLen) != 1 ||
      privLen != kX25519KeySize || pubLen != kX25519KeySize) {
    // The private half may already have been written when the public half fails.
    wipe(pair.privateKey);
    return fail(libraryError("x25519 keygen"));
  }
  return pair;
}

Result<X25519Key> x25519PublicKey(std::span<const uint8_t, kX25519KeySize> privateKey) {
  Pkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return fail(libraryError("x25519 private key"));
  X25519Key pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return fail(libraryError("x25519 public key"));
  }
  return pub;
}

// The result is the seed followed by its public key, so ed25519Sign() can take the seed from the
// front and the public key can be read from the back without deriving it again.
Result<Ed25519PrivateKey> ed25519FromSeed(std::span<const uint8_t, kEd25519SeedSize> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(libraryError("ed25519 private key"));
  Ed25519PrivateKey out;
  std::copy(seed.begin(), seed.end(), out.begin());
  size_t len = kEd25519PublicKeySize;
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data() + kEd25519SeedSize, &len) != 1 ||
      len != kEd25519PublicKeySize) {
    wipe(out);
    return fail(libraryError("ed25519 public key"));
  }
  return out;
}

Result<Ed25519PrivateKey> generateEd25519() {
  std::array<uint8_t, kEd25519SeedSize> seed;
  if (auto r = randomBytes(seed); !r) return fail(r.error());
  auto key = ed25519FromSeed(seed);
  // The seed alone recreates the key, so the local copy is wiped whether or not the expansion
  // succeeded.
  wipe(seed);
  return key;
}

Result<Ed25519Signature> ed25519Sign(const Ed25519PrivateKey& key, std::span<const uint8_t> msg) {
  // Only the seed half goes to the library, which derives the public key itself.
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), kEd25519SeedSize));
  if (!pkey) return fail(libraryError("ed25519 private key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Ed25519Signature sig;
  size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing; it also needs the whole
  // message in one EVP_DigestSign() call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 ||
      len != sig.size()) {
    return fail(libraryError("ed25519 sign"));
  }
  return sig;
}

// Malformed keys, wrong lengths and library failures all count as an invalid signature. The error
// queue is cleared after library calls so that a rejected signature leaves nothing for a later
// error message.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> msg,
                   std::span<const uint8_t> signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), msg.data(),
                             msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Emits five bits per character, highest first, without '=' padding. The single byte 0xFF gives 31
// and then its last three bits shifted up to 28, so the text is "74".
std::string base32Encode(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Rounds the bit count up to whole characters: one byte needs (8 + 4) / 5 = 2.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits are left over from the previous byte, so no more than 12 are pending. Older
    // bits shifted out of the top have already been written.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Checks the length only. A low-order point passes here and is refused in x25519SharedSecret(),
// where the agreement would give an all-zero secret.
Result<X25519Key> parseX25519PublicKey(std::span<const uint8_t> raw) {
  if (raw.size() != kX25519KeySize) {
    return fail(fmt::format("x25519: bad public key length {}", raw.size()));
  }
  X25519Key pub;
  std::copy(raw.begin(), raw.end(), pub.begin());
  return pub;
}

Result<X25519Key> x25519SharedSecret(std::span<const uint8_t, kX25519KeySize> privateKey,
                                     std::span<const uint8_t, kX25519KeySize> peerPublic) {
  Pkey priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!priv) return fail(libraryError("x25519 private key"));
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!peer) return fail(libraryError("x25519 public key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail(libraryError("x25519"));
  }
  X25519Key secret;
  size_t len = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    // The library itself refuses an all-zero result; say why.
    ERR_clear_error();
    wipe(secret);
    return fail("x25519: key agreement failed (low-order public key)");
  }
  // A second check of the result itself, so an all-zero secret is refused even if the derivation
  // reported success. The secret would otherwise be the same whatever the private key was.
  if (len != secret.size() || allZero(secret)) {
    wipe(secret);
    return fail("x25519: key agreement failed (low-order public key)");
  }
  return secret;
}

Result<Sha256Digest> sha256(std::span<const uint8_t> data) {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    return fail(libraryError("sha256"));
  }
  return out;
}

Result<Sha256Digest> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return fail(libraryError("hmac"));
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  // The digest name's length is given as 0, which makes the library measure the string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256Name(), 0),
      OSSL_PARAM_construct_end(),
  };
  // The library reads a null key as "keep the previous key": an empty key
  // must still be passed as a (zero-length) key.
  static const uint8_t kEmpty[1] = {0};
  const uint8_t* keyPtr = key.empty() ? kEmpty : key.data();
  Sha256Digest out;
  size_t len = 0;
  // The steps depend on each other: init sets key and digest, update feeds the data, final writes
  // the tag. The || chain stops at the first failure.
  if (!ctx || EVP_MAC_init(ctx.get(), keyPtr, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return fail(libraryError("hmac"));
  }
  return out;
}

Result<Sha256Digest> hkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // HKDF-Extract is HMAC keyed with the salt; an absent salt is HashLen
  // zero bytes, which HMAC treats exactly like an empty key.
  return hmacSha256(salt, ikm);
}

Status hkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                  std::span<uint8_t> out) {
  // HKDF numbers its output blocks with a single byte, so 255 blocks are the limit: 255 * 32 =
  // 8160 bytes with SHA-256.
  if (out.size() > 255 * kSha256Size) return fail("hkdf: output too long");
  if (out.empty()) return {};
  EVP_KDF* kdf = hkdfAlgorithm();
  if (kdf == nullptr) return fail(libraryError("hkdf"));
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return fail(libraryError("hkdf"));
  // Expand-only mode takes prk as the finished pseudorandom key; any other mode would run the
  // extract step on it again. The parameter list stores the address of this variable, so it must
  // live until the derivation is done.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256Name(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()),
                                        prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The parameters are only read here, which is what makes the const_casts above acceptable.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return fail(libraryError("hkdf"));
  }
  return {};
}

// ---------------------------------------------------------------------------

struct Aead::Contexts {
  // One context per direction, so sealing a message does not disturb the state used for opening.
  // Calls in the same direction share a context and must not overlap.
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Contexts() {
    // Freeing a context also cleanses the key it holds.
    EVP_CIPHER_CTX_free(enc);
    // Freeing a null context does nothing, so a half-built pair from a failed create() can be
    // destroyed too.
    EVP_CIPHER_CTX_free(dec);
  }
};

// The special members are defined here because Contexts is a complete type only in this file. A
// moved-from Aead has no contexts, so it must not seal or open until it is assigned again.
Aead::Aead(std::unique_ptr<Contexts> ctx) : ctx_(std::move(ctx)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

// Loads the key into both contexts without a nonce. That work is done once, and each message then
// supplies only its nonce.
Result<Aead> Aead::create(std::span<const uint8_t, kKeySize> key) {
  EVP_CIPHER* cipher = chachaAlgorithm();
  if (cipher == nullptr) return fail(libraryError("chacha20poly1305"));
  auto ctx = std::make_unique<Contexts>();
  ctx->enc = EVP_CIPHER_CTX_new();
  ctx->dec = EVP_CIPHER_CTX_new();
  if (ctx->enc == nullptr || ctx->dec == nullptr ||
      EVP_EncryptInit_ex2(ctx->enc, cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(ctx->dec, cipher, key.data(), nullptr, nullptr) != 1) {
    return fail(libraryError("chacha20poly1305"));
  }
  return Aead(std::move(ctx));
}

namespace {

// Feeds associated data (an update without output) to an initialised
// context.
bool addAad(EVP_CIPHER_CTX* c, std::span<const uint8_t> aad, bool encrypt) {
  for (size_t off = 0; off < aad.size();) {
    int n = static_cast<int>(std::min(aad.size() - off, kMaxPiece));
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(c, nullptr, &outl, aad.data() + off, n)
                     : EVP_DecryptUpdate(c, nullptr, &outl, aad.data() + off, n);
    if (ok != 1) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Status Aead::seal(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                  std::span<uint8_t, kOverhead> tag, std::span<const uint8_t> aad) {
  // The same buffer is input and output, so the plaintext is replaced by ciphertext of equal
  // length and the tag goes to its own span.
  return sealGather(nonce, {data}, data, tag, aad);
}

// Seals several pieces as if they were joined: pieces of 5 and 100 bytes need an out of exactly
// 105, and open() sees one 105-byte message. The caller must never use a nonce twice with the same
// key, because nothing here keeps track of them. If sealing fails partway, out may hold part of
// the ciphertext and must be discarded.
Status Aead::sealGather(std::span<const uint8_t, kNonceSize> nonce,
                        std::initializer_list<std::span<const uint8_t>> in, std::span<uint8_t> out,
                        std::span<uint8_t, kOverhead> tag, std::span<const uint8_t> aad) {
  size_t total = 0;
  for (auto piece : in) total += piece.size();
  if (total != out.size()) return fail("chacha20poly1305 seal: output size differs from the input's");
  EVP_CIPHER_CTX* c = ctx_->enc;
  // Setting only the nonce keeps the key schedule and resets the MAC state.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 || !addAad(c, aad, true)) {
    return fail(libraryError("chacha20poly1305 seal"));
  }
  // The cipher keeps its key stream across updates, so pieces of any length
  // line up as one message (and a piece may be its own output).
  size_t at = 0;
  for (auto piece : in) {
    for (size_t off = 0; off < piece.size();) {
      int n = static_cast<int>(std::min(piece.size() - off, kMaxPiece));
      int outl = 0;
      // As a stream cipher it returns as many bytes as it was given, so any other count is treated
      // as a failure.
      if (EVP_EncryptUpdate(c, out.data() + at, &outl, piece.data() + off, n) != 1 || outl != n) {
        return fail(libraryError("chacha20poly1305 seal"));
      }
      off += static_cast<size_t>(n);
      at += static_cast<size_t>(n);
    }
  }
  int finl = 0;
  uint8_t none[1];
  // The final step writes no bytes for this cipher but completes the MAC, so the tag can be read
  // only after it. The one-byte array just provides a valid pointer.
  if (EVP_EncryptFinal_ex(c, none, &finl) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kOverhead), tag.data()) != 1) {
    return fail(libraryError("chacha20poly1305 seal"));
  }
  return {};
}

Status Aead::open(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                  std::span<const uint8_t, kOverhead> tag, std::span<const uint8_t> aad) {
  return openPieces(nonce, {data}, tag, aad);
}

Status Aead::openScatter(std::span<const uint8_t, kNonceSize> nonce,
                         std::initializer_list<std::span<uint8_t>> pieces,
                         std::span<const uint8_t, kOverhead> tag) {
  return openPieces(nonce, pieces, tag, {});
}

Status Aead::openPieces(std::span<const uint8_t, kNonceSize> nonce,
                        std::initializer_list<std::span<uint8_t>> pieces,
                        std::span<const uint8_t, kOverhead> tag, std::span<const uint8_t> aad) {
  EVP_CIPHER_CTX* c = ctx_->dec;
  std::array<uint8_t, kOverhead> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kOverhead), expected.data()) !=
          1 ||
      !addAad(c, aad, false)) {
    return fail(libraryError("chacha20poly1305 open"));
  }
  // As in sealing, the key stream and the MAC carry across updates, so the
  // pieces open as the one message they were sealed as.
  for (auto data : pieces) {
    for (size_t off = 0; off < data.size();) {
      int n = static_cast<int>(std::min(data.size() - off, kMaxPiece));
      int outl = 0;
      if (EVP_DecryptUpdate(c, data.data() + off, &outl, data.data() + off, n) != 1 || outl != n) {
        return fail(libraryError("chacha20poly1305 open"));
      }
      off += static_cast<size_t>(n);
    }
  }
  int finl = 0;
  uint8_t none[1];
  if (EVP_DecryptFinal_ex(c, none, &finl) != 1) {
    ERR_clear_error();
    // Never leave unauthenticated plaintext behind.
    for (auto data : pieces) {
      if (!data.empty()) std::memset(data.data(), 0, data.size());
    }
    return fail("chacha20poly1305: message authentication failed");
  }
  return {};
}

// ---------------------------------------------------------------------------

std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize((data.size() + 2) / 3 * 4);
  size_t written = 0;
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min(data.size() - off, kMaxPiece);
    // The encoder also writes a zero byte after its output. It lands on the start of the next
    // piece, which overwrites it, or on the string's own terminator. Since a full piece is a
    // multiple of 3, '=' can appear only in the last one.
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            data.data() + off, static_cast<int>(n));
    written += static_cast<size_t>(w);
    off += n;
  }
  out.resize(written);
  return out;
}

Result<std::vector<uint8_t>> base64Decode(std::string_view text) {
  auto isAlphabet = [](unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '+' || ch == '/';
  };
  // The block decoder tolerates blanks and stray padding; check the strict
  // form first: groups of four, padding only at the very end.
  size_t pad = 0;
  // Counts at most two padding characters. A third, as in "A===", stays in the checked range and
  // is reported at byte 1.
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    if (!isAlphabet(static_cast<unsigned char>(text[i]))) {
      return fail(fmt::format("illegal base64 data at input byte {}", i));
    }
  }
  if (text.size() % 4 != 0) {
    // Reports the start of the incomplete group: 6 characters give byte 4.
    return fail(fmt::format("illegal base64 data at input byte {}", text.size() / 4 * 4));
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  size_t written = 0;
  for (size_t off = 0; off < text.size();) {
    size_t n = std::min(text.size() - off, kMaxPiece);
    // The decoder counts three bytes for every group, padded or not. Pieces are a multiple of 4,
    // so no group is split between two calls.
    int w = EVP_DecodeBlock(out.data() + written,
                            reinterpret_cast<const unsigned char*>(text.data() + off),
                            static_cast<int>(n));
    if (w < 0) return fail(fmt::format("illegal base64 data at input byte {}", off));
    written += static_cast<size_t>(w);
    off += n;
  }
  // Removes the bytes that stand for padding: "TQ==" decodes to 3 bytes, and taking off 2 leaves
  // the single byte "M".
  out.resize(written - pad);
  return out;
}

}  // namespace vormel::crypto
