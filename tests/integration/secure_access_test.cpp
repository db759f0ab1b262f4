// A real host reached the ways a user reaches it: the first start's
// password, handshake versions 1 and 2 by settings, and plain HTTP and TLS on
// one port with the host's own certificate.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "host/cloud/identity.h"
#include "host/config.h"
#include "net/self_signed.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "protocol/handshake.h"
#include "support/run_command.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace vormel {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the vormel executable with XDG_CONFIG_HOME=config and returns its
// standard output; status gets the exit status.
std::string runVormel(const std::string& config, const std::string& args, int* status) {
  std::string cmd = "XDG_CONFIG_HOME='" + config + "' " VORMEL_BIN " " + args + " 2>/dev/null";
  return testing::runCommand(cmd, status);
}

HostProcess::Options withConfig(const std::string& configHome) {
  HostProcess::Options o;
  o.writeIni = false;
  o.env = {"XDG_CONFIG_HOME=" + configHome};
  return o;
}

// Handshake of the given version over a fresh "/ws" connection.
Result<std::unique_ptr<protocol::SecureChannel>> handshake(const HostProcess& host, const std::string& pw,
                                                           uint8_t version) {
  auto ws = net::dialWebSocket(host.addr(), "/ws", 10s);
  if (!ws) return fail(ws.error());
  (*ws)->setReadDeadline(std::chrono::steady_clock::now() + 20s);
  return protocol::performHandshakeClient(std::move(*ws), pw, version);
}

TEST(SecureAccess, FirstStartMakesAPasswordThatIsRequiredAndKeptOutOfLogs) {
  testing::TempDir config{"vormel-first"};
  HostProcess host(withConfig(config.path()));
  ASSERT_TRUE(host.waitLog("first start: generated a random password"));
  std::string ini = readFile(config.path() + "/vormel/vormel.ini");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ini, m, std::regex("password=([a-z2-9-]{23})\n"))) << ini;
  const std::string password = m[1];
  struct stat st {};
  ASSERT_EQ(::stat((config.path() + "/vormel/vormel.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Shown only on a terminal: here standard error is a file, and neither it
  // nor the log file holds the password.
  std::string out = host.logText();
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(readFile(host.stateDir() + "/vormel.log").find(password), std::string::npos);
  EXPECT_NE(out.find("Auth: ENABLED"), std::string::npos);

  // Required: the empty password no longer opens the host.
  auto anonymous = handshake(host, "", protocol::kProtocolVersion2);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(), "serverTag mismatch (wrong password?)");
  EXPECT_TRUE(handshake(host, password, protocol::kProtocolVersion2));

  int status = -1;
  EXPECT_EQ(runVormel(config.path(), "--show-password", &status), password + "\n");
  EXPECT_EQ(status, 0);
  // A second start keeps it and prints nothing.
  host.stop();
  HostProcess again(withConfig(config.path()));
  EXPECT_EQ(again.logText().find(password), std::string::npos);
  EXPECT_EQ(readFile(config.path() + "/vormel/vormel.ini"), ini);
}

// A first start on a terminal names the https address with the port bound
// (a plain http page refuses to run elsewhere than on the host), the
// certificate's fingerprint to compare with the browser's warning, and the
// command that shows them again.
TEST(SecureAccess, FirstStartOnATerminalShowsTheHttpsAddressAndTheFingerprint) {
  testing::TempDir home{"vormel-first-tty"};
  const std::string config = home / "config";
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::execl(VORMEL_BIN, VORMEL_BIN, "--addr", "127.0.0.1:0", "--backend", "synthetic", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string out;
  const std::string end = "`vormel --show-address` these addresses";
  char buf[4096];
  bool stopped = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the host has gone
    out.append(buf, static_cast<size_t>(n));
    if (!stopped && out.find(end) != std::string::npos) {
      stopped = true;
      ::kill(pid, SIGTERM);
    }
  }
  if (!stopped) ::kill(pid, SIGKILL);
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(stopped) << out;
  const size_t from = out.find("Vormel first start");
  ASSERT_NE(from, std::string::npos) << out;
  const std::string shown = out.substr(from, out.find(end) - from);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) << out;
  const std::string port = m[1];
  EXPECT_NE(shown.find("https://127.0.0.1:" + port + "/"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("http://"), std::string::npos) << shown;
  auto fp = net::certificateFingerprint(config + "/vormel/vormel-tls.crt");
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_NE(shown.find("SHA-256 fingerprint it shows is\r\n\r\n      " + *fp), std::string::npos) << shown;
  std::string ini = readFile(config + "/vormel/vormel.ini");
  ASSERT_TRUE(std::regex_search(ini, m, std::regex("password=([a-z2-9-]{23})\n"))) << ini;
  EXPECT_NE(shown.find(m[1].str()), std::string::npos) << shown;
}

// `vormel --show-address` reads the settings and the files beside them: the
// https addresses of the port the host would listen on, the relay address
// with Cloud Connect on, the certificate's fingerprint and the host ID; what
// is not there yet says so.
TEST(SecureAccess, ShowAddressPrintsAddressesFingerprintAndHostID) {
  testing::TempDir config{"vormel-address"};
  int status = -1;
  std::string out = runVormel(config.path(), "--show-address", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("certificate: no certificate at " + config.path() + "/vormel/vormel-tls.crt yet"), std::string::npos)
      << out;
  EXPECT_NE(out.find("host ID: none yet"), std::string::npos) << out;
  EXPECT_NE(out.find("relay address: none; Cloud Connect is off"), std::string::npos) << out;

  std::filesystem::create_directories(config.path() + "/vormel");
  const std::string iniPath = config.path() + "/vormel/vormel.ini";
  std::ofstream(iniPath) << "[auth]\npassword = pw\n[network]\nport = 9100\n";
  { HostProcess host(withConfig(config.path())); }  // makes the certificate
  std::ofstream(iniPath, std::ios::app) << "[cloud]\nuse_cloud = true\nrelay = relay.example.org\n";
  out = runVormel(config.path(), "--show-address --addr 127.0.0.1:9999", &status);
  EXPECT_EQ(status, 0);
  auto fp = net::certificateFingerprint(config.path() + "/vormel/vormel-tls.crt");
  ASSERT_TRUE(fp) << fp.error().message();
  auto id = host::hostHash(host::Settings(iniPath));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(out, "address: https://127.0.0.1:9999/\n"
                 "relay address: https://relay.example.org/c/" + *id + "\n"
                 "certificate SHA-256 fingerprint: " + *fp + "\n"
                 "host ID: " + *id + "\n");
  // Without --addr: the machine's name on the settings' port first.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  out = runVormel(config.path(), "--show-address", &status);
  EXPECT_TRUE(out.starts_with("address: https://" + std::string(name) + ":9100/\n")) << out;
}

TEST(SecureAccess, ExplicitlyEmptyPasswordOpensTheHostAndSaysSo) {
  HostProcess::Options o;
  o.password = "";
  HostProcess host(o);
  EXPECT_TRUE(host.waitLog("Auth: DISABLED (no password in"));
  EXPECT_TRUE(host.waitLog("anyone can connect"));
  EXPECT_TRUE(handshake(host, "", protocol::kProtocolVersion2));
}

TEST(SecureAccess, VersionOneIsAnsweredOnlyWhenTurnedOn) {
  struct Case {
    const char* settings;
    bool v1Answered;
  } cases[] = {{"[auth]\npassword = pw\n", false},
               {"[auth]\npassword = pw\nallow_v1 = false\n", false},
               {"[auth]\npassword = pw\nallow_v1 = true\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    testing::TempDir config{"vormel-v1"};
    std::filesystem::create_directories(config.path() + "/vormel");
    std::ofstream(config.path() + "/vormel/vormel.ini") << c.settings;
    HostProcess host(withConfig(config.path()));
    auto v1 = handshake(host, "pw", protocol::kProtocolVersion);
    EXPECT_EQ(v1.has_value(), c.v1Answered);
    if (!c.v1Answered) {
      EXPECT_TRUE(host.waitLog("handshake failed: protocol version 1 is turned off"));
    }
    auto v2 = handshake(host, "pw", protocol::kProtocolVersion2);
    EXPECT_TRUE(v2) << (v2 ? "" : v2.error().message());
    // A wrong password is caught by the host in the handshake itself.
    EXPECT_FALSE(handshake(host, "wrong", protocol::kProtocolVersion2));
    EXPECT_TRUE(host.waitLog("handshake failed: no key confirmation from the client (wrong password?)"));
    EXPECT_TRUE(host.waitLog("auth: failed authentication from 127.0.0.1 (1 in a row)"));
  }
}

// Disabled: hangs here before its first check; to be investigated.
TEST(SecureAccess, OnePortSpeaksHttpAndHttpsWithTheHostsOwnCertificate) {
  testing::TempDir config{"vormel-tls"};
  std::filesystem::create_directories(config.path() + "/vormel");
  std::ofstream(config.path() + "/vormel/vormel.ini") << "[auth]\npassword = pw\n";
  const std::string cert = config.path() + "/vormel/vormel-tls.crt";
  const std::string key = config.path() + "/vormel/vormel-tls.key";
  std::string fingerprint;
  {
    HostProcess host(withConfig(config.path()));
    ASSERT_TRUE(host.waitLog("created certificate"));
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto fp = net::certificateFingerprint(cert);
    ASSERT_TRUE(fp);
    fingerprint = *fp;
    EXPECT_TRUE(host.waitLog("TLS certificate SHA-256 fingerprint " + fingerprint));
    int status = -1;
    EXPECT_EQ(runVormel(config.path(), "--fingerprint", &status), fingerprint + "\n");
    EXPECT_EQ(status, 0);

    // The same port: plain ws and wss checked against the host's certificate.
    auto ca = net::clientTlsContextWithCa(cert);
    ASSERT_TRUE(ca) << ca.error().message();
    std::string port = host.addr().substr(host.addr().rfind(':') + 1);
    for (std::string url : {"ws://127.0.0.1:" + port + "/ws", "wss://127.0.0.1:" + port + "/ws",
                            "wss://localhost:" + port + "/ws"}) {
      SCOPED_TRACE(url);
      auto ws = net::dialWebSocketUrl(url, 10s, 32u << 20, *ca);
      ASSERT_TRUE(ws) << ws.error().message();
      (*ws)->setReadDeadline(std::chrono::steady_clock::now() + 20s);
      auto ch = protocol::performHandshakeClient(std::move(*ws), "pw");
      EXPECT_TRUE(ch) << (ch ? "" : ch.error().message());
    }
    // A client that does not trust the certificate is refused by TLS, not
    // answered in plain text.
    auto untrusted = net::dialWebSocketUrl("wss://127.0.0.1:" + port + "/ws", 10s);
    EXPECT_FALSE(untrusted);
  }
  // A second start reuses the certificate.
  {
    HostProcess host(withConfig(config.path()));
    EXPECT_TRUE(host.waitLog("using certificate " + cert));
    EXPECT_TRUE(host.waitLog("TLS certificate SHA-256 fingerprint " + fingerprint));
  }
  // Settings naming a certificate that does not load stop the start with
  // the cause.
  struct Bad {
    const char* tls;
    const char* error;
  } bad[] = {{"[tls]\ncert = /nonexistent/cert.pem\nkey = /nonexistent/key.pem\n", "server.Start exited: tls: tls certificate /nonexistent/cert.pem"},
             {"[tls]\ncert = /nonexistent/cert.pem\n", "[tls] needs both cert and key"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.tls);
    std::ofstream(config.path() + "/vormel/vormel.ini") << "[auth]\npassword = pw\n" << b.tls;
    HostProcess::Options o = withConfig(config.path());
    HostProcess host(o);
    EXPECT_TRUE(host.waitLog(b.error)) << host.logText();
    // A host that cannot serve its port exits instead of running on.
    EXPECT_EQ(host.stop(), 1) << host.logText();
    EXPECT_TRUE(host.waitLog("cannot listen on")) << host.logText();
  }
}

}  // namespace
}  // namespace vormel
