// vormel-relay: the Cloud Connect relay service.
//
//   vormel-relay [--config FILE] [--listen ADDR]
//
// Settings come from FILE (default $XDG_CONFIG_HOME/vormel/vormel-relay.ini,
// which may be missing); --listen overrides [relay] listen.
//
// SIGTERM drains the node (relay.h) and ends the process when it is done;
// SIGINT, or a second SIGTERM, ends it at once.
#include <signal.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/task.h"
#include "net/http.h"
#include "net/poller.h"
#include "net/tls.h"
#include "net/web_assets.h"
#include "relay/redis_registry.h"
#include "relay/relay.h"

using namespace vormel;

namespace {

// Callers return this value straight from main: status 2 marks a command-line problem or a help
// request, while failures during startup return 1.
int usage(const char* why) {
  std::fprintf(stderr, "vormel-relay: %s\nusage: vormel-relay [--config FILE] [--listen HOST:PORT]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  log::setPrefix("[relay] ");
  std::string configPath, listen;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) a.erase(0, 1);  // one dash or two
    auto value = [&](std::string& out) {
      if (auto eq = a.find('='); eq != std::string::npos) {
        out = a.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "-h" || a == "-help") return usage("the Cloud Connect relay");
    if (a.starts_with("-config")) {
      if (!value(configPath)) return usage("--config needs a file");
    } else if (a.starts_with("-listen")) {
      if (!value(listen)) return usage("--listen needs an address");
    } else {
      return usage(("unknown argument " + std::string(argv[i])).c_str());
    }
  }
  const bool explicitConfig = !configPath.empty();
  if (!explicitConfig) configPath = relay::defaultSettingsPath();
  auto settings = relay::loadSettings(configPath, !explicitConfig);
  if (!settings) {
    VLOG("{}", settings.error().message());
    return 1;
  }
  if (!listen.empty()) settings->listen = listen;

  ::signal(SIGPIPE, SIG_IGN);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto server = net::HttpServer::listen(settings->listen);
  if (!server) {
    VLOG("{}", server.error().message());
    return 1;
  }
  // A cluster node: the internal listener for node-to-node streams, and the
  // registry in Redis under this node's ID.
  std::shared_ptr<relay::Registry> registry;
  std::unique_ptr<net::HttpServer> internal;
  const relay::ClusterSettings& cluster = settings->cluster;
  if (cluster.enabled()) {
    auto in = net::HttpServer::listen(cluster.internalListen);
    if (!in) {
      VLOG("internal listener: {}", in.error().message());
      return 1;
    }
    internal = std::move(*in);
    relay::RedisOptions o;
    o.address = cluster.redis;
    o.password = cluster.redisPassword;
    o.nodeId = cluster.nodeId;
    if (o.nodeId.empty()) {
      uint8_t raw[6];
      (void)crypto::randomBytes(raw);
      o.nodeId = "n";
      for (uint8_t b : raw) o.nodeId += fmt::format("{:02x}", b);
    }
    o.internalAddress = cluster.internalAddress;
    if (o.internalAddress.empty()) {
      o.internalAddress = cluster.internalListen.substr(0, cluster.internalListen.rfind(':')) + ":" +
                          std::to_string(internal->port());
    }
    o.hostTtl = cluster.hostTtl;
    o.secret = cluster.secret;
    auto redis = relay::RedisRegistry::open(o);
    if (!redis) {
      VLOG("{}", redis.error().message());
      return 1;
    }
    registry = *redis;
    VLOG("relay: node {} in the cluster of {}; node streams on {}", o.nodeId, cluster.redis, o.internalAddress);
  } else {
    registry = std::make_shared<relay::MemoryRegistry>();
  }
  // Idle and waiting connections hold no thread: a few workers take in what
  // they send.
  auto poller = net::Poller::start(4);
  if (!poller) {
    VLOG("relay: {}", poller.error().message());
    return 1;
  }
  relay::Relay relay(*settings, registry, net::kWebFiles, std::move(*poller));
  net::Routes routes = relay.routes();
  if (!settings->plainHttp) {
    auto tls = net::serverTlsContext(settings->certFile, settings->keyFile);
    if (!tls) {
      VLOG("{}", tls.error().message());
      return 1;
    }
    routes.tls = std::move(*tls);
    routes.tlsMode = net::TlsMode::kRequired;
  }
  const std::string host = settings->listen.substr(0, settings->listen.rfind(':'));
  VLOG("Vormel relay starting on {}://{}:{} (TURN {})", settings->plainHttp ? "http" : "https", host,
       (*server)->port(), settings->turn.enabled() ? "on" : "off");
  VLOG("listening on {}:{}", host, (*server)->port());
  std::jthread serverThread(guarded("relay listener", [&](std::stop_token stop) {
    if (auto st = (*server)->serve(stop, routes); !st) VLOG("relay: serving ended: {}", st.error().message());
  }));

  std::jthread internalThread;
  if (internal) {
    internalThread = std::jthread(guarded("relay internal listener", [&](std::stop_token stop) {
      if (auto st = internal->serve(stop, relay.internalRoutes()); !st) {
        VLOG("relay: internal serving ended: {}", st.error().message());
      }
    }));
  }

  std::jthread drainer;
  std::atomic<bool> drained{false};
  for (;;) {
    timespec tick{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&sigs, nullptr, &tick);
    if (sig < 0) {
      if (drained) break;
      continue;
    }
    if (sig == SIGTERM && !drainer.joinable()) {
      VLOG("received signal {}; draining", sig);
      drainer = std::jthread(guarded("relay drain", [&](std::stop_token stop) {
        relay.drain(stop);
        drained = true;
      }));
      continue;
    }
    VLOG("received signal {}; shutting down", sig);
    break;
  }
  if (drainer.joinable()) {
    drainer.request_stop();
    drainer.join();
  }
  relay.stop();
  serverThread.request_stop();
  serverThread.join();
  if (internalThread.joinable()) {
    internalThread.request_stop();
    internalThread.join();
  }
  // Last: the connections' ends above have removed their hosts from Redis.
  if (auto* redis = dynamic_cast<relay::RedisRegistry*>(registry.get())) redis->stop();
  return 0;
}
