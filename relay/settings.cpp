#include "relay/settings.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/ini.h"
#include "base/paths.h"

namespace vormel::relay {

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// A whole number in [lo, hi] for key, or the error naming it.
Result<int64_t> number(const ini::Document& doc, std::string_view section, std::string_view key,
                       int64_t fallback, int64_t lo, int64_t hi) {
  auto raw = doc.raw(section, key);
  // An empty value counts as absent, so "ttl =" gives the fallback. The fallback skips the range
  // check, so callers must pass one that already lies in [lo, hi].
  if (!raw || raw->empty()) return fallback;
  auto v = ini::parseInt(*raw);
  if (!v || *v < lo || *v > hi) {
    return fail(fmt::format("[{}] {}: {:?} is not a whole number from {} to {}", section, key, *raw, lo, hi));
  }
  return *v;
}

}  // namespace

// The character set leaves out '.', which separates the node ID from the random part of a dial
// token: "relay-a" passes, "relay.a" does not.
bool isNodeId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char ch : id) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  }
  return true;
}

std::string defaultSettingsPath() { return appSupportDir() + "/vormel-relay.ini"; }

Result<Settings> parseSettings(std::string_view text) {
  auto doc = ini::parse(text);
  if (!doc) return fail(doc.error());
  Settings s;
  if (auto v = doc->raw("relay", "listen"); v && !v->empty()) s.listen = *v;
  if (auto v = doc->raw("relay", "cert_file")) s.certFile = *v;
  if (auto v = doc->raw("relay", "key_file")) s.keyFile = *v;
  if (auto v = doc->raw("relay", "metrics_token")) s.metricsToken = *v;
  if (auto v = doc->raw("relay", "plain_http"); v && !v->empty()) {
    auto b = ini::parseBool(*v);
    if (!b) return fail(fmt::format("[relay] plain_http: {:?} is not true or false", *v));
    s.plainHttp = *b;
  }
  for (auto [key, out] : {std::pair{"proxy_protocol_from", &s.proxyProtocolFrom}, std::pair{"forwarded_from", &s.forwardedFrom}}) {
    if (auto v = doc->raw("relay", key)) {
      auto set = net::AddressSet::parse(*v);
      if (!set) return fail(fmt::format("[relay] {}: {}", key, set.error().message()));
      *out = std::move(*set);
    }
  }
  if (auto v = doc->raw("turn", "urls")) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string url = trimmed(rest.substr(0, comma));
      if (!url.empty()) s.turn.urls.push_back(url);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (auto v = doc->raw("turn", "secret")) s.turn.secret = *v;
  auto ttl = number(*doc, "turn", "ttl", 86400, 60, 7 * 86400);
  if (!ttl) return fail(ttl.error());
  s.turn.ttl = std::chrono::seconds(*ttl);

  Limits& l = s.limits;
  struct Field {
    const char* key;
    int64_t fallback, lo, hi;
    int64_t* out;
  };
  int64_t conns = l.connectionsPerMinute, dials = l.dialsPerMinute, waiting = l.waitingViewersPerHost,
          hostIdle = l.hostIdle.count(), pairedIdle = l.pairedIdle.count(),
          maxMsg = static_cast<int64_t>(l.maxMessageBytes), grace = l.drainGrace.count(),
          deadline = l.drainDeadline.count();
  const Field fields[] = {
      {"connections_per_minute", conns, 1, 1000000, &conns},
      {"dials_per_minute", dials, 1, 1000000, &dials},
      {"waiting_viewers_per_host", waiting, 1, 10000, &waiting},
      // The host pings every 20 s: less than 30 s would drop healthy hosts.
      {"host_idle_seconds", hostIdle, 30, 3600, &hostIdle},
      {"paired_idle_seconds", pairedIdle, 10, 86400, &pairedIdle},
      {"max_message_bytes", maxMsg, 65536, int64_t{1} << 30, &maxMsg},
      {"drain_grace_seconds", grace, 0, 3600, &grace},
      {"drain_deadline_seconds", deadline, 0, 7 * 86400, &deadline},
  };
  for (const Field& f : fields) {
    auto v = number(*doc, "limits", f.key, f.fallback, f.lo, f.hi);
    if (!v) return fail(v.error());
    *f.out = *v;
  }
  l.connectionsPerMinute = static_cast<uint32_t>(conns);
  l.dialsPerMinute = static_cast<uint32_t>(dials);
  l.waitingViewersPerHost = static_cast<uint32_t>(waiting);
  l.hostIdle = std::chrono::seconds(hostIdle);
  l.pairedIdle = std::chrono::seconds(pairedIdle);
  l.maxMessageBytes = static_cast<size_t>(maxMsg);
  l.drainGrace = std::chrono::seconds(grace);
  l.drainDeadline = std::chrono::seconds(deadline);

  ClusterSettings& c = s.cluster;
  if (auto v = doc->raw("cluster", "redis")) c.redis = trimmed(*v);
  if (auto v = doc->raw("cluster", "redis_password")) c.redisPassword = *v;
  if (auto v = doc->raw("cluster", "node_id")) c.nodeId = trimmed(*v);
  if (auto v = doc->raw("cluster", "internal_listen")) c.internalListen = trimmed(*v);
  if (auto v = doc->raw("cluster", "internal_address")) c.internalAddress = trimmed(*v);
  if (auto v = doc->raw("cluster", "secret")) c.secret = *v;
  if (auto v = doc->raw("cluster", "node_addresses")) {
    auto set = net::AddressSet::parse(*v);
    if (!set) return fail(fmt::format("[cluster] node_addresses: {}", set.error().message()));
    c.nodeAddresses = std::move(*set);
  }
  // Above the host's 20 s ping with room for one lost ping.
  auto hostTtl = number(*doc, "cluster", "host_ttl_seconds", c.hostTtl.count(), 45, 3600);
  if (!hostTtl) return fail(hostTtl.error());
  c.hostTtl = std::chrono::seconds(*hostTtl);
  if (!c.nodeId.empty() && !isNodeId(c.nodeId)) {
    return fail(fmt::format("[cluster] node_id: {:?} is not 1 to 32 of a-z, 0-9 and -", c.nodeId));
  }
  if (c.enabled()) {
    if (c.internalListen.empty()) return fail("[cluster] internal_listen is required with redis");
    // Node-to-node streams carry viewers' sessions: never without proof.
    if (c.secret.size() < 16) return fail("[cluster] secret of at least 16 characters is required with redis");
  }

  if (!s.plainHttp && (s.certFile.empty() || s.keyFile.empty())) {
    return fail("[relay] cert_file and key_file are required unless plain_http = true");
  }
  if (s.turn.urls.empty() != s.turn.secret.empty()) {
    return fail("[turn] urls and secret go together: set both or neither");
  }
  return s;
}

Result<Settings> loadSettings(const std::string& path, bool missingIsDefault) {
  auto doc = ini::loadFile(path);
  if (!doc) {
    // Only a file that does not exist is replaced by empty text; one that exists but cannot be
    // read or parsed is still an error, even with missingIsDefault.
    if (missingIsDefault && doc.error().code() == ENOENT) return parseSettings("");
    return fail(Error::wrap(fmt::format("settings {}", path), doc.error()));
  }
  // loadFile has checked the syntax; parse again from the text for the values.
  auto s = parseSettings(doc->serialize());
  if (!s) return fail(Error::wrap(fmt::format("settings {}", path), s.error()));
  return s;
}

}  // namespace vormel::relay
