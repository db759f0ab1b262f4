#include "host/cloud/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/crypto.h"
#include "base/paths.h"
#include "host/config.h"
#include "protocol/cloud_id.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace vormel::host {
namespace {

using testing::readFile;
using testing::writeFile;

class IdentityTest : public ::testing::Test {
 protected:
  std::string keyPath() const { return dir_ / kIdentityFileName; }

  testing::TempDir dir_{"vormel-identity"};
  Settings settings_{dir_ / "vormel.ini"};
};

TEST_F(IdentityTest, FirstCallCreatesPrivateFileAndLaterCallsAgree) {
  ASSERT_FALSE(std::filesystem::exists(keyPath()));
  EXPECT_EQ(identityPath(settings_), keyPath());
  auto first = loadOrCreateIdentity(settings_);
  ASSERT_TRUE(first) << first.error().message();

  std::string text = readFile(keyPath());
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file holds the 32 secret bytes; the public half comes from them.
  auto seed = crypto::base64Decode(text);
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->size(), 32u);
  EXPECT_TRUE(std::equal(seed->begin(), seed->end(), first->begin()));

  auto second = loadOrCreateIdentity(settings_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  auto id1 = hostHash(settings_);
  auto id2 = hostHash(settings_);
  ASSERT_TRUE(id1 && id2);
  EXPECT_EQ(*id1, *id2);
  EXPECT_EQ(readFile(keyPath()), text);

  // The host ID: the first 16 characters of the lower-cased, unpadded Base32
  // of SHA-256 over the public key.
  auto digest = crypto::sha256(crypto::ed25519PublicHalf(*first));
  ASSERT_TRUE(digest);
  std::string b32 = crypto::base32Encode(*digest);
  for (auto& c : b32) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(*id1, b32.substr(0, 16));
  ASSERT_EQ(id1->size(), 16u);
  for (char c : *id1) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << *id1;
}

TEST_F(IdentityTest, KeyFileContents) {
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string good = crypto::base64Encode(seed);
  auto expected = crypto::ed25519FromSeed(std::span<const uint8_t, 32>(seed, 32));
  ASSERT_TRUE(expected);
  uint8_t sixtyFour[64] = {};
  struct Case {
    const char* name;
    std::string text;
    bool kept;  // the file's seed is used; else a new key replaces it
  } cases[] = {
      {"exact", good, true},
      {"trailing line end", good + "\n", true},
      {"surrounding blanks and CRLF", "  " + good + " \r\n", true},
      {"64 bytes in Base64", crypto::base64Encode(sixtyFour), false},
      {"not Base64", "this is not a key at all!!!", false},
      {"unpadded seed", good.substr(0, 43), false},
      {"empty", "", false},
      {"huge", std::string(100000, 'A'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(keyPath(), c.text);
    auto key = loadOrCreateIdentity(settings_);
    ASSERT_TRUE(key) << key.error().message();
    if (c.kept) {
      EXPECT_EQ(*key, *expected);
      EXPECT_EQ(readFile(keyPath()), c.text);  // an accepted file is not rewritten
    } else {
      EXPECT_NE(*key, *expected);
      std::string now = readFile(keyPath());
      EXPECT_EQ(now.size(), 44u);
      auto again = loadOrCreateIdentity(settings_);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *key);
    }
  }
}

TEST_F(IdentityTest, UnwritableSettingsDirectoryIsAnError) {
  // A settings "directory" below a regular file cannot be written by anyone;
  // a read-only directory only stops other accounts than root.
  std::string blocker = dir_ / "plain-file";
  writeFile(blocker, "x");
  std::string readOnly = dir_ / "ro";
  ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
  std::vector<std::string> dirs = {blocker + "/settings"};
  if (::geteuid() != 0) dirs.push_back(readOnly);
  for (const auto& d : dirs) {
    SCOPED_TRACE(d);
    settings_ = Settings(d + "/vormel.ini");
    auto key = loadOrCreateIdentity(settings_);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().message().find("write host key"), std::string::npos) << key.error().message();
    EXPECT_FALSE(hostHash(settings_));
    EXPECT_FALSE(std::filesystem::exists(d + "/" + kIdentityFileName));
  }
  ::chmod(readOnly.c_str(), 0755);
}

TEST(IdentityPathTest, WithoutSettingsPathTheExecutablesDirectory) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(identityPath(Settings()), dirName(exe) + "/vormel-host.key");
}

}  // namespace
}  // namespace vormel::host
