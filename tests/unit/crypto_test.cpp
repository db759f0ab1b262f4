/*
 * Checks the crypto wrappers against published test vectors, and checks properties where no fixed
 * answer exists, such as freshly generated keys and random bytes. Vector inputs are written as
 * hex, turned into bytes by unhex or arr, and results go back through hex so that a mismatch
 * prints as readable text. Calls that can fail return a result that is tested before it is
 * dereferenced, with ASSERT where later lines need the value. The tests share no state and can run
 * in any order.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vormel::crypto {
namespace {

// Works on pairs of digits, so "0102" gives the two bytes 01 and 02 and an odd last digit is
// dropped. std::stoi throws on a pair that does not start with a hex digit, which ends the calling
// test.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes the high half of the byte first, in lower case: 0x4a becomes "4a". Expected strings must
// therefore be lower case too, since the tests compare text.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

// A literal of the wrong length is reported but does not stop the test, because ASSERT_EQ cannot
// be used in a function that returns a value. The copy is bounded by the shorter of the two
// lengths, and bytes not covered stay zero.
template <size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
  auto v = unhex(h);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// RFC 7748, sections 5.2 and 6.1.
TEST(X25519, KnownAnswers) {
  // This scalar is not clamped: its first byte a5 has low bits set that X25519 clears, giving a0.
  // The expected result comes out only if x25519SharedSecret clamps the private key itself.
  auto out = x25519SharedSecret(
      arr<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
      arr<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto alicePriv = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPriv = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = x25519PublicKey(alicePriv);
  auto bobPub = x25519PublicKey(bobPriv);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(hex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // The two sides feed in different halves of the two key pairs and must still meet at the same
  // secret.
  auto s1 = x25519SharedSecret(alicePriv, *bobPub);
  auto s2 = x25519SharedSecret(bobPriv, *alicePub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(hex(*s1), shared);
  EXPECT_EQ(hex(*s2), shared);
}

TEST(X25519, GeneratedPairsAgreeAndDiffer) {
  auto a = generateX25519();
  auto b = generateX25519();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey, b->publicKey);
  // Deriving the public key again from the private one shows that the two halves of the generated
  // pair belong together.
  auto pub = x25519PublicKey(a->privateKey);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, a->publicKey);
  auto s1 = x25519SharedSecret(a->privateKey, b->publicKey);
  auto s2 = x25519SharedSecret(b->privateKey, a->publicKey);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
}

// Clamping makes the scalar a multiple of 8, so a point whose order divides 8 ends at the neutral
// element whatever the private key is. The shared secret would then be a constant known to
// everyone, so the call has to report an error instead of returning it.
TEST(X25519, LowOrderPeerKeysAreRefused) {
  auto pair = generateX25519();
  ASSERT_TRUE(pair);
  // The zero point and the order-8 point of RFC 7748's curve; both give an
  // all-zero result.
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto s = x25519SharedSecret(pair->privateKey, arr<32>(low));
    ASSERT_FALSE(s) << low;
    // Only the mention of x25519 is fixed here; the rest of the wording may change without
    // breaking the test.
    EXPECT_NE(s.error().message().find("x25519"), std::string::npos);
  }
}

TEST(X25519, ParsePublicKeyChecksLength) {
  std::vector<uint8_t> raw(32, 9);
  auto ok = parseX25519PublicKey(raw);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[31], 9);
  // Leaves 31 bytes, one short of a key, which must be refused and not padded.
  raw.pop_back();
  EXPECT_FALSE(parseX25519PublicKey(raw));
}

TEST(Hash, Sha256AndHmacKnownAnswers) {
  auto d = sha256(bytesOf("abc"));
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(*d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  struct Case {
    std::vector<uint8_t> key;
    std::string data;
    const char* mac;
  } cases[] = {
      // RFC 4231 test cases 1 and 2.
      {std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {unhex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // An empty key is a valid key (the handshake uses it for an empty
      // password).
      {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    // The last row passes a span of length zero, whose data pointer may be null. The wrapper has
    // to treat that as a real key of no bytes and not as a missing key.
    auto mac = hmacSha256(c.key, bytesOf(c.data));
    ASSERT_TRUE(mac) << mac.error().message();
    EXPECT_EQ(hex(*mac), c.mac) << c.data;
  }
}

// RFC 5869, test case 1.
TEST(Hkdf, Rfc5869Case1) {
  std::vector<uint8_t> ikm(22, 0x0b);
  auto salt = unhex("000102030405060708090a0b0c");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hkdfExtract(salt, ikm);
  ASSERT_TRUE(prk);
  EXPECT_EQ(hex(*prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // The size of the output buffer sets how much is derived. 42 bytes take one full 32-byte SHA-256
  // block plus 10 bytes of a second, so both chaining and truncation are covered.
  std::vector<uint8_t> okm(42);
  ASSERT_TRUE(hkdfExpand(*prk, info, okm));
  EXPECT_EQ(hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HKDF numbers its blocks with one byte starting at 1, so 255 * 32 = 8160 bytes is the most it
  // can give. This asks for 8161.
  std::vector<uint8_t> tooLong(255 * 32 + 1);
  EXPECT_FALSE(hkdfExpand(*prk, info, tooLong));
}

// RFC 8439, section 2.8.2.
TEST(Aead, Rfc8439Vector) {
  auto key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = arr<12>("070000004041424344454647");
  auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const char* ciphertext =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
  auto aead = Aead::create(key);
  ASSERT_TRUE(aead);
  std::vector<uint8_t> data(text.begin(), text.end());
  std::array<uint8_t, 16> tag;
  // Works in place: data holds the plaintext before the call and the ciphertext of the same length
  // after it, while the tag goes to its own buffer. The associated data is authenticated but not
  // encrypted, so open needs the same bytes again.
  ASSERT_TRUE(aead->seal(nonce, data, tag, aad));
  EXPECT_EQ(hex(data), ciphertext);
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");

  ASSERT_TRUE(aead->open(nonce, data, tag, aad));
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

// One object seals and opens many messages with per-call nonces; each result
// must equal what a fresh object gives, including after a failed open.
TEST(Aead, ContextReuseMatchesFreshObjects) {
  std::array<uint8_t, 32> key{};
  key[0] = 7;
  auto reused = Aead::create(key);
  ASSERT_TRUE(reused);
  // Covers the empty message, a single byte, both sides of the 64-byte ChaCha20 block boundary,
  // and a message of many blocks.
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}}) {
    std::array<uint8_t, 12> nonce{};
    nonce[11] = static_cast<uint8_t>(size);
    std::vector<uint8_t> a(size, 0x5a), b(size, 0x5a);
    std::array<uint8_t, 16> tagA, tagB;
    auto fresh = Aead::create(key);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(reused->seal(nonce, a, tagA));
    ASSERT_TRUE(fresh->seal(nonce, b, tagB));
    EXPECT_EQ(a, b) << size;
    EXPECT_EQ(tagA, tagB) << size;

    // A tampered tag fails and leaves no plaintext behind.
    auto badTag = tagA;
    badTag[0] ^= 1;
    // The failing open overwrites its buffer, so it gets a copy; a must keep the ciphertext for
    // the good open further down.
    std::vector<uint8_t> copy = a;
    auto bad = reused->open(nonce, copy, badTag);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "chacha20poly1305: message authentication failed");
    EXPECT_EQ(copy, std::vector<uint8_t>(size, 0));

    // Runs after the failure on the same object, so state left over from the rejected message
    // would show up here.
    ASSERT_TRUE(reused->open(nonce, a, tagA)) << size;
    EXPECT_EQ(a, std::vector<uint8_t>(size, 0x5a));
  }
}

TEST(Aead, WrongNonceOrFlippedCiphertextFails) {
  std::array<uint8_t, 32> key{};
  auto aead = Aead::create(key);
  ASSERT_TRUE(aead);
  std::array<uint8_t, 12> nonce{};
  std::vector<uint8_t> data(100, 1);
  std::array<uint8_t, 16> tag;
  ASSERT_TRUE(aead->seal(nonce, data, tag));
  auto other = nonce;
  other[4] ^= 1;
  // A failed open may change its buffer, so both failing attempts start from a new copy of the
  // ciphertext.
  auto copy = data;
  EXPECT_FALSE(aead->open(other, copy, tag));
  copy = data;
  copy[50] ^= 0x80;
  EXPECT_FALSE(aead->open(nonce, copy, tag));
  // The unchanged message still opens, which shows that the two refusals came from the changed
  // nonce and the changed byte.
  EXPECT_TRUE(aead->open(nonce, data, tag));
}

TEST(Base64, Rfc4648VectorsAndStrictDecoding) {
  std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : vectors) {
    EXPECT_EQ(base64Encode(bytesOf(plain)), enc);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), plain);
  }
  // Covers all byte values, and since 256 = 3 * 85 + 1 the encoded text also ends in a padded
  // group.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto round = base64Decode(base64Encode(all));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, all);

  // Groups of wrong length, misplaced or missing padding, white space, and the two characters of
  // the URL-safe alphabet are all refused.
  for (const char* bad : {"Zg=", "Zg", "Zg=a", "Z===", "====", "Zm9v\n", "Zm 9v", "Zm9-", "Zm9_"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  // The reported position counts from zero: four valid characters come first, so the "!" is at 4.
  EXPECT_EQ(base64Decode("Zm9v!").error().message(), "illegal base64 data at input byte 4");
}

TEST(Random, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  // Asking for no bytes is a success, so callers need no special case for an empty buffer.
  EXPECT_TRUE(randomBytes(std::span<uint8_t>()));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  auto a = unhex("0102"), b = unhex("0102"), c = unhex("0103"), d = unhex("01");
  EXPECT_TRUE(constantTimeEqual(a, b));
  EXPECT_FALSE(constantTimeEqual(a, c));
  // d is a prefix of a, so a comparison limited to the shorter length would wrongly report a
  // match.
  EXPECT_FALSE(constantTimeEqual(a, d));
}

}  // namespace
}  // namespace vormel::crypto


namespace vormel::crypto {
namespace {

// RFC 8032, section 7.1, test 1 (empty message) and test 2 (one byte).
TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto seed = unhex(c.seed);
    // A span of fixed extent does not check its length, so the seed must really hold 32 bytes.
    // Both rows have 64 hex digits.
    auto key = crypto::ed25519FromSeed(std::span<const uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(crypto::ed25519PublicHalf(*key)), c.pub);
    auto msg = unhex(c.msg);
    auto sig = crypto::ed25519Sign(*key, msg);
    ASSERT_TRUE(sig);
    // Ed25519 signing uses no randomness, so the same key and message give the same bytes and the
    // signature can be compared with the published one.
    EXPECT_EQ(hex(*sig), c.sig);
    EXPECT_TRUE(crypto::ed25519Verify(unhex(c.pub), msg, *sig));
    auto bad = *sig;
    bad[10] ^= 1;
    EXPECT_FALSE(crypto::ed25519Verify(unhex(c.pub), msg, bad));
    EXPECT_FALSE(crypto::ed25519Verify(unhex(c.pub), crypto::bytesOf("other"), *sig));
    // A signature is 64 bytes; one byte less must be refused by the length check and not read past
    // its end.
    EXPECT_FALSE(crypto::ed25519Verify(unhex(c.pub), msg, std::span(sig->data(), 63)));
  }
}

TEST(Ed25519, GeneratedKeysSignAndDiffer) {
  auto a = crypto::generateEd25519();
  auto b = crypto::generateEd25519();
  ASSERT_TRUE(a && b);
  EXPECT_NE(hex(*a), hex(*b));
  auto sig = crypto::ed25519Sign(*a, crypto::bytesOf("nonce"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::ed25519Verify(crypto::ed25519PublicHalf(*a), crypto::bytesOf("nonce"), *sig));
  // Verifying with the other key shows that the signature is bound to the key that made it.
  EXPECT_FALSE(
      crypto::ed25519Verify(crypto::ed25519PublicHalf(*b), crypto::bytesOf("nonce"), *sig));
}

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  // Five bits go into a character and the last group is filled with zero bits: "f" is 01100110,
  // split into 01100 and 11000, which are 12 and 24, or "MY". The usual "=" padding is left out.
  for (auto [in, out] : cases) EXPECT_EQ(crypto::base32Encode(crypto::bytesOf(in)), out) << in;
}

}  // namespace
}  // namespace vormel::crypto
