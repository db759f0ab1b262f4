#include "host/config.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "base/ini.h"
#include "base/io.h"
#include "base/log.h"
#include "base/paths.h"

namespace vormel::host {
namespace {

std::mutex iniPathMu;
std::string iniPathValue;  // guarded by iniPathMu

bool isMissingFile(const Error& e) {
  const Error* posix = e.find(kPosixError);
  return posix != nullptr && posix->code() == ENOENT;
}

// Replaces path with text, keeping the mode of the file it replaces (0600
// for a new one).
Status replaceFile(const std::string& path, std::string_view text) {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return atomicReplace(path, text, mode);
}

}  // namespace

void setIniPath(std::string path) {
  std::lock_guard lock(iniPathMu);
  iniPathValue = std::move(path);
}

std::string iniPathOrDefault() {
  std::lock_guard lock(iniPathMu);
  return iniPathValue.empty() ? "vormel.ini" : iniPathValue;
}

std::string configuredIniPath() {
  std::lock_guard lock(iniPathMu);
  return iniPathValue;
}

std::string loadPassword() {
  std::string path = iniPathOrDefault();
  auto doc = ini::loadFile(path);
  if (!doc) {
    if (!isMissingFile(doc.error())) VLOG("Failed to load {}: {}", path, doc.error().message());
    return "";
  }
  return doc->get("auth", "password");
}

Result<std::string> loadHandshakePassword() {
  std::string path = iniPathOrDefault();
  auto doc = ini::loadFile(path);
  if (!doc) {
    if (isMissingFile(doc.error())) return std::string();
    VLOG("Failed to load {}: {}", path, doc.error().message());
    return fail(Error::wrap(fmt::format("settings {} unreadable; refusing viewers until it is fixed", path),
                            doc.error()));
  }
  return doc->get("auth", "password");
}

int iniPort(std::string_view key) {
  auto doc = ini::loadFile(iniPathOrDefault());
  if (!doc) return 0;
  auto port = ini::parseInt(doc->get("network", key));
  if (!port || *port < 1 || *port > 65535) return 0;
  return static_cast<int>(*port);
}

bool useCloud() {
  auto doc = ini::loadFile(iniPathOrDefault());
  if (!doc) return false;
  return ini::parseBool(doc->get("cloud", "use_cloud")).value_or(false);
}

std::string relayHost() {
  auto doc = ini::loadFile(iniPathOrDefault());
  if (doc) {
    std::string relay = doc->get("cloud", "relay");
    if (!relay.empty()) return relay;
  }
  return std::string(kDefaultRelayHost);
}

namespace {

std::vector<std::string> splitServers(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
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

std::vector<std::string> stunServers() {
  if (auto doc = ini::loadFile(iniPathOrDefault())) {
    auto servers = splitServers(doc->get("cloud", "stun_servers"));
    if (!servers.empty()) return servers;
  }
  return splitServers(kDefaultStunServers);
}

bool keepAwakeOnAC() {
  auto doc = ini::loadFile(iniPathOrDefault());
  if (!doc) {
    if (isMissingFile(doc.error())) return true;
    VLOG("power: cannot read availability setting: {}", doc.error().message());
    return false;
  }
  return ini::parseBool(doc->get("power", "keep_awake_on_ac")).value_or(true);
}

Status writeIniKey(std::string_view section, std::string_view key, std::string_view value) {
  std::string path = iniPathOrDefault();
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

const std::string_view kIniStub =
    "; Vormel configuration\n"
    ";\n"
    "; With a password set, every connection runs the \"ECDH + HMAC\" handshake\n"
    "; keyed by it. An empty or missing password allows anonymous connections\n"
    "; by anyone on the network.\n"
    "\n"
    "[auth]\n"
    "password=\n"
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
    "keep_awake_on_ac=true\n";

void ensureIniStub(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  // O_EXCL: never replace a file that stat could not see (or that appeared
  // since), nor follow a link placed at the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // exact mode whatever the umask
  (void)writeAll(fd, kIniStub);
  ::close(fd);
}

void ensureIniStub() { ensureIniStub(vormel::iniPath()); }

}  // namespace vormel::host
