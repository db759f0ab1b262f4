// The host's Cloud Connect identity: one long-term Ed25519 key pair whose
// seed lives in "vormel-host.key" beside the settings file. The relay checks
// signatures made with it, and the host ID is a digest of its public half.
//
// The file is neither cached nor locked: every call reads it afresh. Two
// first calls racing could each write a different key; the later write wins.
#pragma once

#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "host/config.h"

namespace vormel::host {

inline constexpr const char* kIdentityFileName = "vormel-host.key";

// The key file's path: beside the settings file when it is named, else
// beside the running executable, else the bare name (working directory).
std::string identityPath(const Settings& settings);

// The key pair (32 secret bytes followed by the public key). A key file
// holding the Base64 of exactly 32 bytes (white space around allowed) gives
// the secret bytes; a
// missing, unreadable or damaged file is replaced by a fresh key pair,
// written as 44 Base64 characters with mode 0600. Fails only when no random
// key can be drawn or the new file cannot be written; the new key is then
// discarded.
Result<crypto::Ed25519PrivateKey> loadOrCreateIdentity(const Settings& settings);

// The host ID of this host's identity, creating the identity if needed.
Result<std::string> hostHash(const Settings& settings);

}  // namespace vormel::host
