// Settings from the per-user vormel.ini. Every accessor loads and parses the
// whole file on each call and keeps nothing between calls, so an edit takes
// effect at the next read. Reading never fails: a problem yields the key's
// default. Safe to call from any thread; there is no lock between readers and
// Settings::write, which replaces the file atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

#ifndef VORMEL_DEFAULT_RELAY
#define VORMEL_DEFAULT_RELAY "relay.vormel.app"
#endif

namespace vormel::host {

inline constexpr std::string_view kDefaultRelayHost = VORMEL_DEFAULT_RELAY;

// The STUN servers of the NAT probe ("host:port"), in the order asked.
inline constexpr std::string_view kDefaultStunServers = "stun.l.google.com:19302, stun1.l.google.com:19302";

// The settings file (vormel.ini) and what is read from it. The worker makes
// one for its file and hands it to whatever reads settings; tests make one
// for a file of their own.
inline constexpr int kDefaultWatchers = 2;
inline constexpr int kMaxWatchers = 8;

class Settings {
 public:
  // An empty path means "vormel.ini" in the working directory.
  explicit Settings(std::string path = {});

  // The file read and written.
  const std::string& path() const { return path_; }
  // Whether the file was named (the worker's), rather than the default.
  bool named() const { return named_; }

  // [auth] password; "" when absent. A missing file is silent; any other
  // load or parse error logs "Failed to load <path>: <error>". The password
  // itself is never logged.
  std::string password() const;
  // The password for a viewer's handshake. Unlike password(), a settings
  // file that exists but cannot be read or parsed is an error: a damaged
  // file must not open the host to anyone. A missing file still means no
  // password.
  Result<std::string> handshakePassword() const;
  // [auth] allow_v1, default false (also on any load error): whether peers
  // that speak only handshake version 1 are answered. Version 1 hands
  // whoever connects a tag to test password guesses against offline.
  bool allowHandshakeV1() const;
  // [network] key as a port: the value when it is an integer from 1 to
  // 65535, else 0 (also on any load error).
  int port(std::string_view key) const;
  // [cloud] use_cloud, default false (also on any load error).
  bool useCloud() const;
  // [cloud] relay when non-empty, else kDefaultRelayHost.
  std::string relayHost() const;
  // [cloud] stun_servers (comma-separated) when it names at least one, else
  // kDefaultStunServers.
  std::vector<std::string> stunServers() const;
  // [power] keep_awake_on_ac, default true (also for a missing file);
  // another load error logs "power: cannot read availability setting:
  // <error>" and gives false.
  bool keepAwakeOnAC() const;
  // [audio] microphone, default true (also for a missing file): whether a
  // viewer may send its microphone into the host's "Vormel microphone"
  // source. Another load error gives false.
  bool microphoneAllowed() const;
  // [viewers] watchers: how many viewers may watch the live picture beside
  // the live viewer; kDefaultWatchers when absent or unreadable, at most
  // kMaxWatchers.
  int maxWatchers() const;
  // [transfer] last_upload_folder: the folder the last upload went to, where
  // the next folder chooser opens; "" when absent (also on any load error).
  std::string lastUploadFolder() const;

  // Sets one value and rewrites the file, starting from an empty document
  // when the file cannot be loaded (an existing file that fails to load is
  // kept as "<path>.bak"). The new text goes to a temporary file beside it,
  // is flushed to disk and renamed over the old file, so readers see either
  // the old or the new file. A new file gets mode 0600; an existing one
  // keeps its mode. A symbolic link at the path is kept and its target
  // replaced.
  Status write(std::string_view section, std::string_view key, std::string_view value) const;

 private:
  bool named_;
  std::string path_;
};

// Writes the first-start configuration (mode 0600) when path cannot be
// stat'ed, with a freshly generated password; never replaces an existing
// file. Returns that password when it wrote the file, nullopt otherwise
// (also on write errors). The password goes nowhere else: the caller shows
// it once on the terminal, never in the log.
std::optional<std::string> ensureIniStub(const std::string& path);
std::optional<std::string> ensureIniStub();  // at vormel::iniPath()

// A random password for a first start: 20 letters and digits from an
// alphabet without look-alikes (about 100 bits), in groups of five.
std::string generatePassword();

// The first-start configuration text holding password.
std::string iniStub(std::string_view password);

}  // namespace vormel::host
