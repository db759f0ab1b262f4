#include "relay/redis_registry.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/task.h"

namespace vormel::relay {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr auto kConnectWait = std::chrono::seconds(5);
constexpr auto kCommandWait = std::chrono::seconds(5);
constexpr auto kResubscribePause = std::chrono::seconds(1);
// How far a message's time of sending may be from ours (clocks of the
// nodes, and Redis's delivery, differ by less).
constexpr int64_t kFreshness = 30'000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Renews a host's registration while this node still holds it, and takes it
// back when the key has gone (Redis restarted, or the TTL passed while a
// ping was late). 0: another node holds the host now.
constexpr const char* kRefreshScript =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == ARGV[1] then redis.call('EXPIRE', KEYS[1], ARGV[2]) return 1 end "
    "if not v then redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) return 1 end "
    "return 0";
// Forgets a host only while this node still holds it.
constexpr const char* kRemoveScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

std::string hostKey(std::string_view id) { return "vormel:host:" + std::string(id); }
std::string nodeKey(std::string_view node) { return "vormel:node:" + std::string(node); }
std::string tokenKey(std::string_view token) { return "vormel:token:" + std::string(token); }
std::string nodeChannel(std::string_view node) { return "vormel:to:" + std::string(node); }

struct Value {
  bool nil = true;
  std::string str;
  long long integer = 0;
  std::vector<long long> integers;  // an array's integer elements (PUBSUB NUMSUB)
};

timeval toTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// One hiredis connection. hiredis leaves a context unusable after an error,
// so the next use connects afresh. Not thread-safe: its owner serialises.
class Connection {
 public:
  Connection(std::string host, int port, std::string password)
      : host_(std::move(host)), port_(port), password_(std::move(password)) {}
  ~Connection() { drop(); }

  Result<Value> run(const std::vector<std::string>& args) {
    if (auto st = ensure(); !st) return fail(st.error());
    auto v = send(args);
    if (!v) drop();
    return v;
  }
  redisContext* context() { return ctx_; }
  Status ensure() {
    if (ctx_ != nullptr) return {};
    timeval tv = toTimeval(kConnectWait);
    ctx_ = redisConnectWithTimeout(host_.c_str(), port_, tv);
    if (ctx_ == nullptr || ctx_->err != 0) {
      std::string why = ctx_ != nullptr ? ctx_->errstr : "out of memory";
      drop();
      return fail(fmt::format("redis {}:{}: {}", host_, port_, why));
    }
    timeval cw = toTimeval(kCommandWait);
    redisSetTimeout(ctx_, cw);
    if (!password_.empty()) {
      if (auto v = send({"AUTH", password_}); !v) {
        drop();
        return fail(Error::wrap("redis AUTH", v.error()));
      }
    }
    return {};
  }
  void drop() {
    if (ctx_ != nullptr) redisFree(ctx_);
    ctx_ = nullptr;
  }
  static Result<Value> convert(redisReply* r) {
    Value v;
    switch (r->type) {
      case REDIS_REPLY_ERROR: return fail("redis: " + std::string(r->str, r->len));
      case REDIS_REPLY_NIL: break;
      case REDIS_REPLY_INTEGER:
        v.nil = false;
        v.integer = r->integer;
        break;
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        v.nil = false;
        v.str.assign(r->str, r->len);
        break;
      case REDIS_REPLY_ARRAY:
        v.nil = false;
        for (size_t i = 0; i < r->elements; ++i) {
          if (r->element[i]->type == REDIS_REPLY_INTEGER) v.integers.push_back(r->element[i]->integer);
        }
        break;
      default: v.nil = false;
    }
    return v;
  }

 private:
  // Needs a context from ensure. Passing explicit lengths keeps a value with spaces or zero bytes
  // as one argument, without quoting; the pointers borrow from args for the duration of the call.
  Result<Value> send(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()));
    if (r == nullptr) return fail(fmt::format("redis {}:{}: {}", host_, port_, ctx_->errstr));
    auto v = convert(r);
    freeReplyObject(r);
    return v;
  }

  std::string host_;
  int port_;
  std::string password_;
  redisContext* ctx_ = nullptr;
};

// Round trips of Redis commands as a Prometheus histogram.
class RoundTrips {
 public:
  static constexpr std::array<double, 10> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 1};
  void add(Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    // Counts the time in each bucket whose bound it does not exceed: 0.003 s skips the first three
    // and adds to the seven from 0.005 up. A 2 s trip fits none and shows only in count_, which
    // append prints as +Inf.
    for (size_t i = 0; i < kBounds.size(); ++i) {
      if (s <= kBounds[i]) buckets_[i].fetch_add(1, std::memory_order_relaxed);
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    // Whole microseconds let an integer atomic hold the sum: 0.25 s adds 250000, and append
    // divides back to seconds.
    micros_.fetch_add(static_cast<uint64_t>(s * 1e6), std::memory_order_relaxed);
  }
  void append(std::string& out) const {
    out += "# HELP vormel_relay_redis_round_trip_seconds Round trip of a Redis command.\n"
           "# TYPE vormel_relay_redis_round_trip_seconds histogram\n";
    for (size_t i = 0; i < kBounds.size(); ++i) {
      out += fmt::format("vormel_relay_redis_round_trip_seconds_bucket{{le=\"{}\"}} {}\n", kBounds[i],
                         buckets_[i].load(std::memory_order_relaxed));
    }
    const uint64_t n = count_.load(std::memory_order_relaxed);
    out += fmt::format("vormel_relay_redis_round_trip_seconds_bucket{{le=\"+Inf\"}} {}\n", n);
    out += fmt::format("vormel_relay_redis_round_trip_seconds_sum {}\n",
                       static_cast<double>(micros_.load(std::memory_order_relaxed)) / 1e6);
    out += fmt::format("vormel_relay_redis_round_trip_seconds_count {}\n", n);
  }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size()> buckets_{};  // cumulative, as Prometheus counts them
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> micros_{0};
};

}  // namespace

struct RedisRegistry::Impl : std::enable_shared_from_this<RedisRegistry::Impl> {
  RedisOptions options;
  std::string redisHost;
  int redisPort = 0;

  mutable std::mutex cmdMu;
  mutable std::unique_ptr<Connection> cmd;  // under cmdMu
  mutable RoundTrips roundTrips;
  mutable std::atomic<uint64_t> errors{0};
  mutable std::atomic<uint64_t> unsealed{0};  // values and messages that did not verify
  // Messages taken, by their seal, with their time: a replay within the
  // freshness window is dropped. Subscriber thread only.
  std::unordered_map<std::string, int64_t> seen;

  // Released before each Redis command and each call on a link, so a slow Redis does not hold up
  // local lookups.
  mutable std::mutex localMu;
  std::unordered_map<std::string, std::shared_ptr<HostLink>> localHosts;  // under localMu

  std::jthread subscriber, announcer;
  std::once_flag stopOnce;
  std::atomic<bool> stopped{false};

  Result<Value> run(const std::vector<std::string>& args) const {
    // A stopped node leaves Redis as it is: its hosts' keys lapse with
    // their TTL, as after a crash, unless removed before the stop.
    if (stopped) return fail("registry stopped");
    std::lock_guard lock(cmdMu);
    // Starts once the lock is held, so queueing behind other commands is not measured, but a
    // reconnect inside the call is.
    const auto start = Clock::now();
    auto v = cmd->run(args);
    if (v) {
      roundTrips.add(Clock::now() - start);
    } else {
      errors.fetch_add(1, std::memory_order_relaxed);
      VLOG("relay: {} failed: {}", args.front(), v.error().message());
    }
    return v;
  }

  // "<value> <HMAC of context and value>", as stored and published.
  std::string seal(std::string_view context, std::string_view value) const {
    const std::string text = "vormel relay redis " + std::string(context) + "\n" + std::string(value);
    auto mac = crypto::hmacSha256(crypto::bytesOf(options.secret), crypto::bytesOf(text));
    std::string out(value);
    out += ' ';
    for (uint8_t b : mac ? std::span<const uint8_t>(*mac) : std::span<const uint8_t>()) out += fmt::format("{:02x}", b);
    return out;
  }
  // The value of a sealed text; nullopt (and a log line) when it is not
  // sealed under the secret, as a write by anyone but a node would be.
  std::optional<std::string> unseal(std::string_view context, std::string_view sealed) const {
    const size_t space = sealed.rfind(' ');
    if (space != std::string_view::npos) {
      const std::string want = seal(context, sealed.substr(0, space));
      if (crypto::constantTimeEqual(crypto::bytesOf(want), crypto::bytesOf(sealed))) return std::string(sealed.substr(0, space));
    }
    unsealed.fetch_add(1, std::memory_order_relaxed);
    VLOG("relay: ignored {}: not sealed with the cluster secret", context);
    return std::nullopt;
  }
  // This node as the owner of host id, sealed.
  std::string ownerValue(std::string_view id) const { return seal(hostKey(id), options.nodeId); }
  // The node holding host id: "" when none, nullopt when Redis cannot say.
  std::optional<std::string> ownerOf(std::string_view id) const {
    auto v = run({"GET", hostKey(id)});
    if (!v) return std::nullopt;
    if (v->nil) return std::string();
    auto node = unseal(hostKey(id), v->str);
    return node ? *node : std::string();
  }

  std::shared_ptr<HostLink> localLink(std::string_view id) const {
    std::lock_guard lock(localMu);
    auto it = localHosts.find(std::string(id));
    return it == localHosts.end() ? nullptr : it->second;
  }

  Status announce() const {
    auto v = run({"SET", nodeKey(options.nodeId), seal(nodeKey(options.nodeId), options.internalAddress), "EX",
                  std::to_string(options.hostTtl.count())});
    if (!v) return fail(v.error());
    return {};
  }

  // A message on this node's channel, from another node: taken only when
  // sealed with the secret, fresh and not seen before.
  void onMessage(std::string_view wire) {
    const std::string channel = nodeChannel(options.nodeId);
    auto text = unseal(channel, wire);
    if (!text) return;
    auto obj = parseObject(*text);
    if (!obj) return;
    int64_t ts = 0;
    if (auto it = obj->find("ts"); it != obj->end() && it->is_number_integer()) ts = it->get<int64_t>();
    const int64_t now = nowMs();
    if (ts < now - kFreshness || ts > now + kFreshness) {
      unsealed.fetch_add(1, std::memory_order_relaxed);
      VLOG("relay: ignored a message on {}: sent {} ms from now", channel, ts - now);
      return;
    }
    for (auto it = seen.begin(); it != seen.end();) it = it->second < now - kFreshness ? seen.erase(it) : std::next(it);
    if (!seen.emplace(std::string(wire.substr(wire.rfind(' ') + 1)), ts).second) {
      unsealed.fetch_add(1, std::memory_order_relaxed);
      VLOG("relay: ignored a message on {}: seen before", channel);
      return;
    }
    std::string op, host, stream, token, from;
    FieldReader fr(*obj);
    fr.get("op", op);
    fr.get("host", host);
    fr.get("stream", stream);
    fr.get("token", token);
    fr.get("from", from);
    auto link = localLink(host);
    if (!link) return;
    if (op == "dial") {
      // A dial that fails has closed the channel; the viewer's node sees
      // no data connection and closes the viewer when its token expires.
      if (auto st = link->dial(stream, token, from); !st) {
        VLOG("relay: dial to host {} for another node failed: {}", host, st.error().message());
      }
    } else if (op == "close") {
      // Only when Redis agrees: this node may have taken the host back since.
      auto owner = ownerOf(host);
      if (!owner || owner->empty() || *owner == options.nodeId) return;
      VLOG("relay: host {} registered again on node {}; the older channel here is closed", host, *owner);
      {
        std::lock_guard lock(localMu);
        auto it = localHosts.find(host);
        if (it != localHosts.end() && it->second == link) localHosts.erase(it);
      }
      link->close();
    }
  }

  void subscribe(std::stop_token stop) {
    // A connection in subscribed state cannot run ordinary commands, so this thread does not share
    // the one in cmd.
    Connection sub(redisHost, redisPort, options.password);
    const std::string channel = nodeChannel(options.nodeId);
    while (!stop.stop_requested()) {
      if (auto st = sub.ensure(); !st) {
        VLOG("relay: subscription: {}", st.error().message());
        sleepFor(stop, kResubscribePause);
        continue;
      }
      redisContext* ctx = sub.context();
      auto* r = static_cast<redisReply*>(redisCommand(ctx, "SUBSCRIBE %b", channel.data(), channel.size()));
      if (r == nullptr) {
        sub.drop();
        continue;
      }
      freeReplyObject(r);
      // Poll the socket so that a stop request is seen within a fraction of
      // a second; hiredis would block in its read until the timeout.
      bool healthy = true;
      while (healthy && !stop.stop_requested()) {
        void* raw = nullptr;
        // Takes a complete reply from the buffer without touching the socket, or null if there is
        // none. One read can bring several messages, so the buffer is emptied before polling
        // again.
        if (redisGetReplyFromReader(ctx, &raw) != REDIS_OK) break;
        if (raw == nullptr) {
          pollfd pfd{ctx->fd, POLLIN, 0};
          int n = ::poll(&pfd, 1, 250);
          // An interrupted poll is no loss of the connection, and a timeout (n == 0) merely goes
          // round to check the stop token.
          if (n < 0 && errno != EINTR) healthy = false;
          if (n > 0 && redisBufferRead(ctx) != REDIS_OK) healthy = false;
          continue;
        }
        auto* reply = static_cast<redisReply*>(raw);
        // ["message", channel, payload]
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 && reply->element[2]->type == REDIS_REPLY_STRING &&
            std::string_view(reply->element[0]->str, reply->element[0]->len) == "message") {
          // The view borrows from reply, which must stay allocated until the call returns.
          // Handling runs on this thread, so later messages wait for it.
          onMessage(std::string_view(reply->element[2]->str, reply->element[2]->len));
        }
        freeReplyObject(reply);
      }
      sub.drop();
      if (!stop.stop_requested()) {
        VLOG("relay: subscription to {} lost; subscribing again", channel);
        sleepFor(stop, kResubscribePause);
      }
    }
  }
};

// A host on another node: dials go to that node over its channel.
class RemoteLink final : public HostLink {
 public:
  RemoteLink(std::shared_ptr<const RedisRegistry::Impl> impl, std::string node, std::string host)
      : impl_(std::move(impl)), node_(std::move(node)), host_(std::move(host)) {}
  Status dial(std::string_view stream, std::string_view token, std::string_view from) override {
    const std::string msg = json{{"op", "dial"}, {"host", host_}, {"stream", std::string(stream)},
                                 {"token", std::string(token)}, {"from", std::string(from)}, {"ts", nowMs()}}.dump();
    auto n = impl_->run({"PUBLISH", nodeChannel(node_), impl_->seal(nodeChannel(node_), msg)});
    if (!n) return fail(Error::wrap("ask node " + node_, n.error()));
    if (n->integer == 0) return fail("node " + node_ + " is gone");
    return {};
  }
  void close() override {
    const std::string msg = json{{"op", "close"}, {"host", host_}, {"ts", nowMs()}}.dump();
    (void)impl_->run({"PUBLISH", nodeChannel(node_), impl_->seal(nodeChannel(node_), msg)});
  }
  // A node's process holds its subscription for as long as it runs.
  bool gone() const override {
    auto v = impl_->run({"PUBSUB", "NUMSUB", nodeChannel(node_)});
    if (!v || v->integers.size() != 1) return false;  // unknown: not gone
    return v->integers[0] == 0;
  }
  bool remote() const override { return true; }

 private:
  std::shared_ptr<const RedisRegistry::Impl> impl_;
  std::string node_, host_;
};

Result<std::shared_ptr<RedisRegistry>> RedisRegistry::open(RedisOptions options) {
  auto impl = std::make_shared<Impl>();
  const size_t colon = options.address.rfind(':');
  if (colon == std::string::npos) return fail("redis address " + options.address + ": no port");
  impl->redisHost = options.address.substr(0, colon);
  try {
    // stoi throws on text that does not start with a number and on overflow; both end as "bad
    // port".
    impl->redisPort = std::stoi(options.address.substr(colon + 1));
  } catch (...) {
    return fail("redis address " + options.address + ": bad port");
  }
  if (!isNodeId(options.nodeId)) return fail("node ID " + options.nodeId + " is not valid");
  impl->options = std::move(options);
  impl->cmd = std::make_unique<Connection>(impl->redisHost, impl->redisPort, impl->options.password);
  // The first announcement runs on the caller's thread, so an unreachable Redis or a refused
  // password fails open before any thread exists.
  if (auto st = impl->announce(); !st) return fail(st.error());
  Impl* raw = impl.get();
  impl->subscriber = std::jthread(guarded("relay subscriber", [raw](std::stop_token st) { raw->subscribe(st); }));
  impl->announcer = std::jthread(guarded("relay announcer", [raw](std::stop_token st) {
    // With a TTL of 90 seconds the key is renewed every 30, so one failed announcement does not
    // let it lapse. The one-second floor keeps a tiny TTL from making this loop spin.
    const auto every = std::max<Clock::duration>(std::chrono::seconds(1), raw->options.hostTtl / 3);
    while (sleepFor(st, every)) (void)raw->announce();
  }));
  return std::shared_ptr<RedisRegistry>(new RedisRegistry(std::move(impl)));
}

RedisRegistry::RedisRegistry(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RedisRegistry::~RedisRegistry() { stop(); }

// The order matters: the announcer must be joined before the DEL or it could write the node's key
// again, and stopped is set last because run would refuse the DEL. call_once makes the
// destructor's call harmless after an explicit stop.
void RedisRegistry::stop() {
  std::call_once(impl_->stopOnce, [&] {
    impl_->subscriber.request_stop();
    impl_->announcer.request_stop();
    if (impl_->subscriber.joinable()) impl_->subscriber.join();
    if (impl_->announcer.joinable()) impl_->announcer.join();
    (void)impl_->run({"DEL", nodeKey(impl_->options.nodeId)});
    impl_->stopped = true;
  });
}

std::shared_ptr<HostLink> RedisRegistry::put(const std::string& id, std::shared_ptr<HostLink> link) {
  std::shared_ptr<HostLink> old;
  {
    std::lock_guard lock(impl_->localMu);
    auto& slot = impl_->localHosts[id];
    old = std::move(slot);
    slot = std::move(link);
  }
  auto prev = impl_->run({"SET", hostKey(id), impl_->ownerValue(id), "EX",
                          std::to_string(impl_->options.hostTtl.count()), "GET"});
  // Last writer wins: the node that held the host closes its channel.
  if (prev && !prev->nil) {
    auto node = impl_->unseal(hostKey(id), prev->str);
    if (node && *node != impl_->options.nodeId && isNodeId(*node)) RemoteLink(impl_, *node, id).close();
  }
  return old;
}

std::shared_ptr<HostLink> RedisRegistry::find(std::string_view id) const {
  auto owner = impl_->ownerOf(id);
  // Without Redis this node still serves its own hosts.
  if (!owner || *owner == impl_->options.nodeId) return impl_->localLink(id);
  if (owner->empty() || !isNodeId(*owner)) return nullptr;
  return std::make_shared<RemoteLink>(impl_, *owner, std::string(id));
}

void RedisRegistry::remove(const std::string& id, const HostLink* link) {
  {
    std::lock_guard lock(impl_->localMu);
    auto it = impl_->localHosts.find(id);
    if (it == impl_->localHosts.end() || it->second.get() != link) return;
    impl_->localHosts.erase(it);
  }
  (void)impl_->run({"EVAL", kRemoveScript, "1", hostKey(id), impl_->ownerValue(id)});
}

size_t RedisRegistry::size() const {
  std::lock_guard lock(impl_->localMu);
  return impl_->localHosts.size();
}

std::vector<std::pair<std::string, std::shared_ptr<HostLink>>> RedisRegistry::local() const {
  std::lock_guard lock(impl_->localMu);
  return {impl_->localHosts.begin(), impl_->localHosts.end()};
}

bool RedisRegistry::refresh(const std::string& id, const HostLink* link) {
  {
    std::lock_guard lock(impl_->localMu);
    auto it = impl_->localHosts.find(id);
    if (it == impl_->localHosts.end() || it->second.get() != link) return false;
  }
  auto v = impl_->run({"EVAL", kRefreshScript, "1", hostKey(id), impl_->ownerValue(id),
                       std::to_string(impl_->options.hostTtl.count())});
  // Redis unreachable: keep the channel; the host is still served here.
  return !v || v->integer != 0;
}

const std::string& RedisRegistry::nodeId() const { return impl_->options.nodeId; }

Status RedisRegistry::announceToken(const std::string& token, const std::string& value, std::chrono::seconds ttl) {
  auto v = impl_->run({"SET", tokenKey(token), value, "EX", std::to_string(ttl.count())});
  if (!v) return fail(v.error());
  return {};
}

Result<std::string> RedisRegistry::announcedToken(const std::string& token) const {
  auto v = impl_->run({"GET", tokenKey(token)});
  if (!v) return fail(v.error());
  if (v->nil) return fail("token not announced");
  return v->str;
}

Result<std::string> RedisRegistry::nodeAddress(std::string_view node) const {
  auto v = impl_->run({"GET", nodeKey(node)});
  if (!v) return fail(v.error());
  if (v->nil) return fail("node " + std::string(node) + " is gone");
  auto addr = impl_->unseal(nodeKey(node), v->str);
  if (!addr) return fail("node " + std::string(node) + ": its address is not sealed with the cluster secret");
  return *addr;
}

void RedisRegistry::appendMetrics(std::string& out) const {
  impl_->roundTrips.append(out);
  out += fmt::format(
      "# HELP vormel_relay_redis_errors_total Redis commands that failed.\n"
      "# TYPE vormel_relay_redis_errors_total counter\n"
      "vormel_relay_redis_errors_total {}\n"
      "# HELP vormel_relay_redis_unsealed_total Values and messages from Redis ignored: not sealed with the "
      "cluster secret, stale or replayed.\n"
      "# TYPE vormel_relay_redis_unsealed_total counter\n"
      "vormel_relay_redis_unsealed_total {}\n",
      impl_->errors.load(std::memory_order_relaxed), impl_->unsealed.load(std::memory_order_relaxed));
}

}  // namespace vormel::relay
