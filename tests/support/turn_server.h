// A private coturn (turnserver) on a free port with the REST credentials of
// a shared secret (use-auth-secret), and turnutils_uclient to prove an
// allocation with a user name and credential. It listens and relays on
// loopback unless given an address (ICE agents gather nothing on loopback,
// so a WebRTC test needs an outward one).
#pragma once

#include <regex>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vormel::testing {

class TurnServer {
 public:
  TurnServer(std::string secret, std::string realm, std::string ip = "127.0.0.1")
      : secret_(std::move(secret)), realm_(std::move(realm)), ip_(std::move(ip)) {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const uint16_t port = freeLoopbackPort(true);
      // Relay ports from a range of their own above the listening port, so
      // that two servers of parallel tests rarely meet.
      const uint16_t relayLow = static_cast<uint16_t>(port < 60000 ? port + 1 : 49200);
      proc_ = ChildProcess(
          "turnserver",
          {"-n", "--listening-ip=" + ip_, "--listening-port=" + std::to_string(port), "--relay-ip=" + ip_,
           "--min-port=" + std::to_string(relayLow), "--max-port=" + std::to_string(relayLow + 100),
           "--use-auth-secret", "--static-auth-secret=" + secret_, "--realm=" + realm_, "--no-cli", "--no-tls",
           "--no-dtls", "--allow-loopback-peers", "--log-file=stdout", "--simple-log", "--verbose",
           "--pidfile=" + (dir_ / "turnserver.pid"), "--userdb=" + (dir_ / "turndb.sqlite")},
          dir_ / ("turn-" + std::to_string(attempt) + ".log"));
      if (waitFor([&] {
            const std::string text = proc_.log();
            return !proc_.alive() || text.find("Total General servers") != std::string::npos ||
                   text.find("IPv4. UDP listener opened on") != std::string::npos;
          }, std::chrono::seconds(30)) &&
          proc_.alive() && proc_.log().find("Cannot bind") == std::string::npos) {
        port_ = port;
      }
    }
  }
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string log() const { return proc_.log(); }

  // Runs turnutils_uclient with username/credential against this server:
  // true when it allocated a relayed address and moved data through it.
  bool allocates(const std::string& username, const std::string& credential, std::string* output = nullptr) {
    ChildProcess c("turnutils_uclient",
                   {"-u", username, "-w", credential, "-y", "-n", "1", "-m", "1", "-l", "100", "-p",
                    std::to_string(port_), ip_},
                   dir_ / "uclient.log");
    const int st = c.wait(std::chrono::seconds(60));
    const std::string text = c.log();
    if (output != nullptr) *output = text;
    // The closing tally: messages sent to the relayed address came back.
    std::smatch m;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && text.find("Cannot complete Allocation") == std::string::npos &&
           std::regex_search(text, m, std::regex("start_mclient: tot_send_msgs=\\d+, tot_recv_msgs=(\\d+)")) &&
           std::stoi(m[1]) > 0;
  }

 private:
  TempDir dir_{"vormel-turn"};
  std::string secret_, realm_, ip_;
  ChildProcess proc_;
  uint16_t port_ = 0;
};

}  // namespace vormel::testing
