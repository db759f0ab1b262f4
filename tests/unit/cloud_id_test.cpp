#include "protocol/cloud_id.h"

#include <gtest/gtest.h>

#include <array>

namespace vormel::protocol {
namespace {

TEST(HostId, DigestOfThePublicKeyInLowerBase32) {
  // The public key of RFC 8032's first test; the ID is the first 16
  // characters of the lower-cased Base32 of its SHA-256.
  const std::array<uint8_t, 32> pub = {
      0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
      0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  EXPECT_EQ(fingerprint(pub), "eh7ddx5bksrgcytl");
  EXPECT_TRUE(isHostId(fingerprint(pub)));

  auto key = crypto::generateEd25519();
  ASSERT_TRUE(key);
  std::string id = fingerprint(crypto::ed25519PublicHalf(*key));
  EXPECT_TRUE(isHostId(id)) << id;
}

TEST(HostId, FormCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"eh7ddx5bksrgcytl", true},   {"EH7DDX5BKSRGCYTL", false}, {"eh7ddx5bksrgcyt", false},
      {"eh7ddx5bksrgcytl1", false}, {"eh7ddx5bksrgcyt1", false}, {"eh7ddx5bksrgcyt/", false},
      {"", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(isHostId(text), ok) << text;
}

}  // namespace
}  // namespace vormel::protocol
