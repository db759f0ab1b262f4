// vormel-relay: the Cloud Connect relay service.
//
//   vormel-relay [--config FILE] [--listen ADDR]
//
// Settings come from FILE (default $XDG_CONFIG_HOME/vormel/vormel-relay.ini,
// which may be missing); --listen overrides [relay] listen.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/task.h"
#include "net/http.h"
#include "net/tls.h"
#include "net/web_assets.h"
#include "relay/relay.h"

using namespace vormel;

namespace {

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
  relay::Relay relay(*settings, std::make_shared<relay::MemoryRegistry>(), net::kWebFiles);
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

  int sig = 0;
  sigwait(&sigs, &sig);
  VLOG("received signal {}; shutting down", sig);
  relay.stop();
  serverThread.request_stop();
  serverThread.join();
  return 0;
}
