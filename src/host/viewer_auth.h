// The host's side of a viewer's handshake, shared by the session and the
// transfer routes: the configured password and versions, and the throttle
// of failed authentications (per source, per network and host-wide).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "host/auth_throttle.h"
#include "net/message_conn.h"
#include "protocol/secure_channel.h"

namespace vormel::host {

struct ViewerAuth {
  std::unique_ptr<protocol::SecureChannel> channel;
  // Version 2: the peer proved the password in the handshake. Version 1
  // proves nothing until a frame of the peer decrypts; the caller then
  // reports the outcome with settleViewerAuth.
  bool proven = false;
  std::string source;
  std::shared_ptr<AuthThrottle> throttle;  // where the outcome is counted
  bool remember = true;  // a proof makes the source known (not so for an empty password)
};

struct HostContext;

// The source of conn for the throttle: relayViewer when the relay reported
// the viewer's address, else the socket's peer, else "unknown".
std::string authSource(net::MessageConn& conn, const std::string& relayViewer);

// Runs the handshake with the password of the settings. Attempts from a
// source with failures in a row are answered only at their turn (the wait
// is spent reading the connection, so a peer that speaks out of turn or
// leaves ends it); every answered attempt that ends without proof counts as
// a failure of source. On failure the connection is closed.
// `host` gives the settings and the throttle.
Result<ViewerAuth> authenticateViewer(const HostContext& host, std::unique_ptr<net::MessageConn> conn,
                                      const std::string& source);

// For a version 1 peer: whether its first frame decrypted.
void settleViewerAuth(const ViewerAuth& auth, bool proved);

}  // namespace vormel::host
