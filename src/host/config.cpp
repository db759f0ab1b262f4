#include "host/config.h"

#include <algorithm>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>

#include "base/crypto.h"
#include "base/ini.h"
#include "base/io.h"
#include "base/log.h"
#include "base/paths.h"

namespace vormel::host {
namespace {

// Only ENOENT counts as missing. Other failures, such as a denied permission or a parse error,
// mean that settings may exist but are unknown, and several callers treat that more strictly.
bool isMissingFile(const Error& e) {
  const Error* posix = e.find(kPosixError);
  return posix != nullptr && posix->code() == ENOENT;
}

// Replaces path with text, keeping the mode of the file it replaces (0600
// for a new one).
Status replaceFile(const std::string& path, std::string_view text) {
  mode_t mode = 0600;
  struct stat st {};
  // The mask drops the file-type bits that stat reports along with the permissions: 0100644
  // becomes 0644.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return atomicReplace(path, text, mode);
}

}  // namespace

Settings::Settings(std::string path) : named_(!path.empty()), path_(named_ ? std::move(path) : std::string("vormel.ini")) {}

std::string Settings::password() const {
  const std::string& path = path_;
  auto doc = ini::loadFile(path);
  if (!doc) {
    if (!isMissingFile(doc.error())) VLOG("Failed to load {}: {}", path, doc.error().message());
    return "";
  }
  return doc->get("auth", "password");
}

Result<std::string> Settings::handshakePassword() const {
  const std::string& path = path_;
  auto doc = ini::loadFile(path);
  if (!doc) {
    if (isMissingFile(doc.error())) return std::string();
    VLOG("Failed to load {}: {}", path, doc.error().message());
    return fail(Error::wrap(fmt::format("settings {} unreadable; refusing viewers until it is fixed", path),
                            doc.error()));
  }
  return doc->get("auth", "password");
}

bool Settings::allowHandshakeV1() const {
  auto doc = ini::loadFile(path_);
  if (!doc) return false;
  return ini::parseBool(doc->get("auth", "allow_v1")).value_or(false);
}

int Settings::port(std::string_view key) const {
  auto doc = ini::loadFile(path_);
  if (!doc) return 0;
  auto port = ini::parseInt(doc->get("network", key));
  if (!port || *port < 1 || *port > 65535) return 0;
  return static_cast<int>(*port);
}

int Settings::maxWatchers() const {
  auto doc = ini::loadFile(path_);
  if (!doc) return kDefaultWatchers;
  auto n = ini::parseInt(doc->get("viewers", "watchers"));
  if (!n) return kDefaultWatchers;
  return static_cast<int>(std::clamp<int64_t>(*n, 0, kMaxWatchers));
}

bool Settings::useCloud() const {
  auto doc = ini::loadFile(path_);
  if (!doc) return false;
  return ini::parseBool(doc->get("cloud", "use_cloud")).value_or(false);
}

std::string Settings::lastUploadFolder() const {
  auto doc = ini::loadFile(path_);
  return doc ? doc->get("transfer", "last_upload_folder") : std::string();
}

std::string Settings::relayHost() const {
  auto doc = ini::loadFile(path_);
  if (doc) {
    std::string relay = doc->get("cloud", "relay");
    if (!relay.empty()) return relay;
  }
  return std::string(kDefaultRelayHost);
}

namespace {

// Splits at commas, trims each item and drops empty ones. For "a:1, ,b:2" the items are "a:1", " "
// and "b:2"; the middle one trims to nothing, so two remain.
std::vector<std::string> splitServers(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    // The last item ends at the text's end, which sets at to size + 1 and stops the loop. Left as
    // npos, comma + 1 would wrap to 0 and start over.
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(at, comma - at);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    at = comma + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> Settings::stunServers() const {
  if (auto doc = ini::loadFile(path_)) {
    auto servers = splitServers(doc->get("cloud", "stun_servers"));
    if (!servers.empty()) return servers;
  }
  return splitServers(kDefaultStunServers);
}

bool Settings::keepAwakeOnAC() const {
  auto doc = ini::loadFile(path_);
  if (!doc) {
    if (isMissingFile(doc.error())) return true;
    VLOG("power: cannot read availability setting: {}", doc.error().message());
    return false;
  }
  return ini::parseBool(doc->get("power", "keep_awake_on_ac")).value_or(true);
}

bool Settings::microphoneAllowed() const {
  auto doc = ini::loadFile(path_);
  if (!doc) {
    if (isMissingFile(doc.error())) return true;
    VLOG("audio: cannot read the microphone setting: {}", doc.error().message());
    return false;
  }
  return ini::parseBool(doc->get("audio", "microphone")).value_or(true);
}

Status Settings::write(std::string_view section, std::string_view key, std::string_view value) const {
  std::string path = path_;
  // Write through a symbolic link rather than replacing the link itself.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
  }
  auto loaded = ini::loadFile(path);
  ini::Document doc = loaded ? std::move(*loaded) : ini::Document();
  if (!loaded && !isMissingFile(loaded.error())) {
    // The rewrite starts from an empty document; keep the text that could not
    // be read so that the user's other settings are not lost with it.
    std::string backup = path + ".bak";
    ::unlink(backup.c_str());
    if (::link(path.c_str(), backup.c_str()) == 0) {
      VLOG("kept unreadable {} as {}", path, backup);
    }
  }
  if (auto s = doc.set(section, key, std::string(value)); !s) return s;
  return replaceFile(path, doc.serialize());
}

std::string generatePassword() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";  // 32: no l, o, 0, 1
  std::array<uint8_t, 20> raw{};
  if (!crypto::randomBytes(raw)) {
    // The system's random source failing is not something to start with.
    VFATAL("first start: no random source for the password");
  }
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Dashes go in before characters 5, 10 and 15, so the result is 23 characters long.
    if (i > 0 && i % 5 == 0) out += '-';
    // Each character is reached by 256 / 32 = 8 byte values; byte 37 gives index 5, the letter f.
    // An alphabet whose length does not divide 256 would favour its first characters.
    out += kAlphabet[raw[i] % kAlphabet.size()];  // 256 is a multiple of 32: uniform
  }
  crypto::wipe(raw);
  return out;
}

std::string iniStub(std::string_view password) {
  return fmt::format(
      "; Vormel configuration\n"
      ";\n"
      "; Every connection runs a handshake keyed by the password below, which\n"
      "; was generated at first start. An empty password (password=) allows\n"
      "; anonymous connections by anyone on the network.\n"
      "; Viewers that speak only the old handshake (version 1) are turned\n"
      "; away: it lets an eavesdropper, or anyone who connects, test password\n"
      "; guesses offline. For such an old client, add allow_v1=true under\n"
      "; [auth].\n"
      "\n"
      "[auth]\n"
      "password={}\n"
      "\n"
      "[network]\n"
      "; port: listen port for the web client and WebSockets (TCP, default 8080)\n"
      "; rtc_port: WebRTC video port (UDP, default 8081)\n"
      "; Access from outside the LAN needs both ports forwarded on the router.\n"
      "port=8080\n"
      "rtc_port=8081\n"
      "\n"
      "[power]\n"
      "; On AC power the server stays reachable while the display may sleep.\n"
      "; On battery the normal sleep policy applies. false disables this.\n"
      "keep_awake_on_ac=true\n",
      password);
}

std::optional<std::string> ensureIniStub(const std::string& path) {
  struct stat st {};
  // Anything stat can see counts as existing, even an empty file, so no password is generated for
  // it.
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  // O_EXCL: never replace a file that stat could not see (or that appeared
  // since), nor follow a link placed at the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::fchmod(fd, 0600);  // exact mode whatever the umask
  std::string password = generatePassword();
  std::string text = iniStub(password);
  // The password is reported only once the text has been flushed to disk, so the user is not shown
  // one that a crash could lose.
  bool ok = writeAll(fd, text).has_value() && ::fsync(fd) == 0;
  ::close(fd);
  // Wipes only the file text; password itself is still needed for the return value.
  crypto::wipe({reinterpret_cast<uint8_t*>(text.data()), text.size()});
  if (!ok) {
    // A half-written file would hold no password: remove it rather than
    // leave an open host behind.
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return password;
}

std::optional<std::string> ensureIniStub() { return ensureIniStub(vormel::iniPath()); }

}  // namespace vormel::host
