#include "app/connect_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "host/cloud/identity.h"
#include "host/listener_tls.h"
#include "net/self_signed.h"

namespace vormel::app {
namespace {

// The IPv4 addresses of the interfaces that are up, loopback left out.
std::vector<std::string> lanAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "this-machine";
  return name;
}

}  // namespace

ConnectInfo connectInfo(const host::Settings& settings, const std::string& listenAddr) {
  ConnectInfo info;
  const size_t colon = listenAddr.rfind(':');
  const std::string host = colon == std::string::npos ? "" : listenAddr.substr(0, colon);
  const std::string port = colon == std::string::npos ? listenAddr : listenAddr.substr(colon + 1);
  auto address = [&](const std::string& h) { return fmt::format("https://{}:{}/", h, port); };
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") {
    info.addresses.push_back(address(machineName()));
    for (const auto& ip : lanAddresses()) info.addresses.push_back(address(ip));
  } else {
    info.addresses.push_back(address(host));
  }

  if (auto cert = host::listenerCertFile(settings); !cert) {
    info.noFingerprint = cert.error().message();
  } else if (auto fp = net::certificateFingerprint(*cert); !fp) {
    info.noFingerprint = fp.error().message();
  } else {
    info.fingerprint = *fp;
  }

  // The identity is made beside the settings, once they are there.
  if (struct stat st {}; ::stat(settings.path().c_str(), &st) != 0) {
    info.noHostID = fmt::format("none yet: there are no settings at {} (the first start writes them)", settings.path());
  } else if (auto id = host::hostHash(settings); !id) {
    info.noHostID = id.error().message();
  } else {
    info.hostID = *id;
  }
  if (!settings.useCloud()) {
    info.cloudOff = "off ([cloud] use_cloud = true in the settings, or the menu's Cloud Connect item, turns it on)";
  } else if (settings.password().empty()) {
    info.cloudOff = "off: it needs a password ([auth] password)";
  } else if (info.hostID.empty()) {
    info.cloudOff = "off: no host identity (" + info.noHostID + ")";
  } else {
    info.relayAddress = fmt::format("https://{}/c/{}", settings.relayHost(), info.hostID);
  }
  return info;
}

std::string addressText(const ConnectInfo& info) {
  std::string out;
  for (const auto& a : info.addresses) out += "address: " + a + "\n";
  if (!info.relayAddress.empty()) {
    out += "relay address: " + info.relayAddress + "\n";
  } else {
    out += "relay address: none; Cloud Connect is " + info.cloudOff + "\n";
  }
  out += info.fingerprint.empty() ? "certificate: " + info.noFingerprint + "\n"
                                  : "certificate SHA-256 fingerprint: " + info.fingerprint + "\n";
  out += info.hostID.empty() ? "host ID: " + info.noHostID + "\n" : "host ID: " + info.hostID + "\n";
  return out;
}

std::string firstStartText(const std::string& password, const ConnectInfo& info, const std::string& iniPath) {
  std::string out = fmt::format("\n  Vormel first start: this host's password is\n\n      {}\n\n", password);
  out += "  Open this in a browser and enter it:\n\n";
  for (const auto& a : info.addresses) out += "      " + a + "\n";
  if (!info.relayAddress.empty()) out += "      " + info.relayAddress + "   (through the relay, from anywhere)\n";
  if (!info.fingerprint.empty()) {
    out += "\n  The browser warns about the host's own certificate; continue when the\n"
           "  certificate's SHA-256 fingerprint it shows is\n\n      " +
           info.fingerprint + "\n";
  }
  out += fmt::format(
      "\n  The password is stored in {}; `vormel --show-password` shows it again,\n"
      "  `vormel --show-address` these addresses, the fingerprint and the host ID.\n\n",
      iniPath);
  return out;
}

}  // namespace vormel::app
