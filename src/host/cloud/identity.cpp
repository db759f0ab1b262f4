#include "host/cloud/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/io.h"
#include "base/paths.h"
#include "host/config.h"
#include "protocol/cloud_id.h"

namespace vormel::host {
namespace {

// A key file is 44 characters; anything much longer is damaged, and reading
// stops there so that a huge file costs nothing.
constexpr size_t kKeyFileReadLimit = 4096;

std::string executableDir() {
  std::string buf(4096, '\0');
  // readlink adds no terminating zero and cuts a long path without an error, so a result that
  // fills all 4096 bytes may be incomplete and counts as a failure.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return dirName(buf);
}

// The key pair made from the file's 32 secret bytes, or nothing when the
// file is missing, unreadable or not the Base64 of exactly 32 bytes.
std::optional<crypto::Ed25519PrivateKey> readIdentity(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so text never grows past 4096 + 1024 = 5120 bytes; exactly 4096
    // still passes.
    if (text.size() > kKeyFileReadLimit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  std::string_view t = text;
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto first = t.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::nullopt;
  t = t.substr(first, t.find_last_not_of(kBlank) - first + 1);
  auto seed = crypto::base64Decode(t);
  if (!seed || seed->size() != crypto::kEd25519SeedSize) return std::nullopt;
  auto key = crypto::ed25519FromSeed(std::span<const uint8_t, crypto::kEd25519SeedSize>(seed->data(), seed->size()));
  crypto::wipe(*seed);
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace

std::string identityPath(const Settings& settings) {
  std::string dir;
  if (settings.named()) {
    dir = dirName(settings.path());
  } else {
    dir = executableDir();
  }
  if (dir.empty()) return kIdentityFileName;
  return dir + "/" + kIdentityFileName;
}

Result<crypto::Ed25519PrivateKey> loadOrCreateIdentity(const Settings& settings) {
  std::string path = identityPath(settings);
  if (auto existing = readIdentity(path)) return *existing;
  auto key = crypto::generateEd25519();
  if (!key) return fail(Error::wrap("generate host key", key.error()));
  std::string text = crypto::base64Encode(std::span<const uint8_t>(key->data(), crypto::kEd25519SeedSize));
  auto st = atomicReplace(path, text, 0600);
  crypto::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (!st) {
    crypto::wipe(*key);
    return fail(Error::wrap("write host key", st.error()));
  }
  return *key;
}

Result<std::string> hostHash(const Settings& settings) {
  auto key = loadOrCreateIdentity(settings);
  if (!key) return fail(key.error());
  std::string id = protocol::fingerprint(crypto::ed25519PublicHalf(*key));
  crypto::wipe(*key);
  return id;
}

}  // namespace vormel::host
