// A real host reached the ways a user reaches it: the first start's
// password, handshake versions 1 and 2 by settings, and plain HTTP and TLS on
// one port with the host's own certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "net/self_signed.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "protocol/handshake.h"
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
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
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
