// The relay's settings file (INI, like the host's vormel.ini):
//
//   [relay]
//   listen     = 0.0.0.0:443        address and port to serve on
//   cert_file  = /path/fullchain.pem  TLS certificate chain (PEM)
//   key_file   = /path/privkey.pem    its private key (PEM)
//   plain_http = false              true: no TLS here (behind a TLS-terminating proxy)
//   proxy_protocol_from = 10.0.0.3  balancers (addresses, networks) whose connections open
//                                   with a PROXY protocol header naming the client
//   forwarded_from = 10.0.0.4       HTTP proxies whose Forwarded / X-Forwarded-For name the client
//
//   [turn]
//   urls   = turn:turn.example.org:3478?transport=udp, turns:turn.example.org:5349
//   secret = <the static-auth-secret shared with the TURN server>
//   ttl    = 86400                  seconds a credential stays valid
//
//   [limits]
//   connections_per_minute   = 120  new WebSocket connections from one address
//   dials_per_minute         = 60   viewer connections from one address
//   waiting_viewers_per_host = 16   viewers waiting for one host's data connection
//   host_idle_seconds        = 75   a control channel silent this long is dropped
//   paired_idle_seconds      = 300  a paired connection silent this long is dropped
//   max_message_bytes        = 16781568  largest message relayed after pairing
//   drain_grace_seconds      = 10   draining: host channels stay this long, then close
//   drain_deadline_seconds   = 600  draining: paired sessions are cut after this long
//
//   [cluster]                       many nodes behind one name (all keys optional)
//   redis            = 10.0.0.2:6379  the shared registry; empty: in memory, one node
//   redis_password   =              AUTH for Redis, when it asks for one
//   node_id          = relay-a      this node's name ([a-z0-9-], up to 32); generated when empty
//   internal_listen  = 0.0.0.0:7000 node-to-node streams (plain WebSocket, proved by secret)
//   internal_address = 10.0.0.5:7000  how other nodes reach internal_listen
//   secret           = <shared by all nodes>
//   node_addresses   = 10.0.0.5, 10.0.0.6  the nodes' addresses: only they get the internal
//                                   port's places and rate beyond a small pool for others
//   host_ttl_seconds = 60           a registration lives this long unless the host pings
//
// Every key is optional; without TLS files the relay refuses to start unless
// plain_http is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/proxy_header.h"

namespace vormel::relay {

struct TurnSettings {
  std::vector<std::string> urls;
  std::string secret;
  std::chrono::seconds ttl{86400};
  bool enabled() const { return !urls.empty() && !secret.empty(); }
};

struct Limits {
  uint32_t connectionsPerMinute = 120;
  uint32_t dialsPerMinute = 60;
  uint32_t waitingViewersPerHost = 16;
  std::chrono::seconds hostIdle{75};
  std::chrono::seconds pairedIdle{300};
  // The host's own largest message on a session or transfer connection
  // (a 16 MiB bulk frame and its framing), so that the relay passes
  // whatever the host accepts.
  size_t maxMessageBytes = 16777472 + 4096;
  // Draining: how long host channels stay before they are closed (so that
  // hosts redial another node), and when paired sessions are cut at last.
  std::chrono::seconds drainGrace{10};
  std::chrono::seconds drainDeadline{600};
};

// A node of a relay cluster. Clustered when redis is set; then
// internalListen and secret are required.
struct ClusterSettings {
  std::string redis;  // "host:port"
  std::string redisPassword;
  std::string nodeId;           // empty: generated at start
  std::string internalListen;   // "host:port"
  std::string internalAddress;  // empty: internalListen's host with its bound port
  std::string secret;
  net::AddressSet nodeAddresses;  // empty: every source shares the small pool
  // The host pings every 20 s and each ping renews its registration.
  std::chrono::seconds hostTtl{60};
  bool enabled() const { return !redis.empty(); }
};

struct Settings {
  std::string listen = "0.0.0.0:443";
  std::string certFile;
  std::string keyFile;
  bool plainHttp = false;
  // [relay] metrics_token: with it, "/metrics" on the public listener
  // answers requests that carry "Authorization: Bearer <token>"; without
  // it only the internal listener serves "/metrics".
  std::string metricsToken;
  // Proxies trusted to name their clients (see net::Routes).
  net::AddressSet proxyProtocolFrom;
  net::AddressSet forwardedFrom;
  TurnSettings turn;
  Limits limits;
  ClusterSettings cluster;
};

// A node ID as it may appear in Redis keys and dial tokens.
bool isNodeId(std::string_view id);

// Default location: $XDG_CONFIG_HOME/vormel/vormel-relay.ini (~/.config/...).
std::string defaultSettingsPath();

// Reads a settings file. A missing file gives the defaults when
// missingIsDefault is set; a bad value is an error naming its key.
Result<Settings> loadSettings(const std::string& path, bool missingIsDefault);
// Parses settings text (the file's content).
Result<Settings> parseSettings(std::string_view text);

}  // namespace vormel::relay
