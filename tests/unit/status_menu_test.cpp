// The status menu's actions and flows as a user meets them on Linux: the real
// zenity, xdg-open and pkexec invocations (fakes on PATH that record their
// arguments and answer from a script), the settings file written through
// the configuration code, the QR code a real PNG.
#include "platform/status_menu.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/config.h"
#include "platform/linux/dialogs_linux.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vormel::platform {
namespace {

// A file that cannot be opened reads as an empty string, so a call log that no tool has written
// yet compares equal to "". The unknown tag and the failed QR picture are checked that way.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// zenity, xdg-open and pkexec first on PATH. Each call is recorded as its
// arguments one per line after a line "== TOOL"; zenity --entry answers with
// the next line of "answers" ("<cancel>" exits 1, as the Cancel button does).
class FakeDesktop {
 public:
  FakeDesktop() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir / "bin");
    const std::string log = dir / "calls.log";
    for (const char* tool : {"zenity", "xdg-open", "pkexec"}) {
      std::string p = dir / (std::string("bin/") + tool);
      std::ofstream s(p);
      // The record is written under a lock on the log: xdg-open runs beside
      // a dialog, and their lines must not interleave.
      s << "#!/bin/sh\n{ flock 9; { echo '== " << tool << "'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >&9; } 9>> '"
        << log << "'\n";
      if (std::string(tool) == "zenity") {
        s << "case \"$1\" in --entry)\n"
          << "  n=$(cat '" << dir.path() << "/asked' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" << dir.path()
          << "/asked'\n"
          << "  a=$(sed -n \"${n}p\" '" << dir.path() << "/answers')\n"
          << "  [ \"$a\" = '<cancel>' ] && exit 1\n"
          << "  printf '%s\\n' \"$a\";;\nesac\n";
      }
      s << "exit 0\n";
      s.close();
      ::chmod(p.c_str(), 0755);
    }
    ::setenv("PATH", (dir / "bin" + ":" + oldPath_).c_str(), 1);
  }
  ~FakeDesktop() { ::setenv("PATH", oldPath_.c_str(), 1); }

  // Replaces the whole script but leaves the "asked" count alone: a later prompt goes on at its
  // next line number unless "asked" is removed too.
  void answers(const std::string& lines) { std::ofstream(dir / "answers") << lines; }
  std::string calls() { return readFile(dir / "calls.log"); }

  testing::TempDir dir;
  // The settings the menu is given (a test may point them elsewhere before
  // it makes the menu).
  host::Settings settings{dir / "vormel.ini"};

 private:
  std::string oldPath_;
};

// A menu over the real Linux dialogs, with Cloud Connect in the test's hands.
struct MenuUnderTest {
  explicit MenuUnderTest(FakeDesktop& desk, std::string exe = "/opt/my apps/vormel") : dialogs(std::move(exe)) {
    StatusMenuConfig c;
    c.dialogs = dialogs.dialogs();
    c.cloud.hostHash = [this]() -> Result<std::string> { return hostID; };
    c.cloud.startCloudConnect = [this] { ++cloudStarts; };
    c.cloud.cloudWake = [] {};
    c.cloud.probeSymmetricNAT = [this]() -> Result<bool> {
      ++probes;
      return nat;
    };
    c.addr = [] { return std::string("0.0.0.0:8443"); };
    c.logPath = desk.dir / "state/vormel.log";
    c.iniPath = desk.settings.path();
    c.tmpDir = desk.dir.path();
    c.quit = [this] { ++quits; };
    menu = std::make_unique<StatusMenu>(std::move(c));
  }
  // Runs a click to its end: the flow's task and any xdg-open it started.
  void click(int tag) {
    menu->onMenuAction(tag);
    menu->wait();
    dialogs.waitOpens();
  }

  // Declared ahead of menu, which is handed dialogs.dialogs(), so it is destroyed after the menu.
  LinuxDialogs dialogs;
  std::unique_ptr<StatusMenu> menu;
  Result<std::string> hostID = std::string("ABCDEF234567");
  Result<bool> nat = false;
  // Atomic, so the callbacks may count on a different thread from the one that compares.
  std::atomic<int> cloudStarts{0}, probes{0}, quits{0};
};

// Spells one message box exactly as the fake logs it. Joined in order, these entries make an
// extra, missing or reordered dialog fail the comparison. --no-markup has zenity show characters
// such as < and & literally.
std::string infoCall(const std::string& message) {
  return "== zenity\n--info\n--title=Vormel\n--no-markup\n--text\n" + message + "\n";
}
std::string promptCall(const std::string& prompt) {
  return "== zenity\n--entry\n--title=Vormel\n--text\n" + prompt + "\n--hide-text\n";
}

TEST(StatusMenu, ItemsInOrderWithoutThePrivacyPanes) {
  std::vector<std::pair<std::string, int>> got;
  for (const auto& i : menuItems()) got.emplace_back(i.title, i.tag);
  std::vector<std::pair<std::string, int>> want = {
      {"", 0},  {"Open in browser", 1},  {"", 0}, {"Install as service", 2}, {"Remove service", 3},
      {"Restart service", 4}, {"", 0}, {"Enable Cloud Connect\u2026", 5}, {"Change Password\u2026", 6},
      {"", 0},  {"Reveal log file", 13}, {"Reveal config file", 14}, {"", 0}, {"Quit", 99}};
  EXPECT_EQ(got, want);
}

TEST(StatusMenu, BrowserURLTakesThePortOfTheAddress) {
  EXPECT_EQ(browserURL("0.0.0.0:8443"), "http://127.0.0.1:8443");
  EXPECT_EQ(browserURL(""), "http://127.0.0.1:8080");
  EXPECT_EQ(browserURL("localhost"), "http://127.0.0.1:8080");
}

TEST(StatusMenu, OpenRevealServiceAndQuitItems) {
  FakeDesktop desk;
  testing::LogCapture logs;
  MenuUnderTest m(desk);
  // Both reveal items expect the folder that holds the file, not the file: state/vormel.log opens
  // state.
  struct Case {
    int tag;
    std::string call;
  } cases[] = {
      {kTagOpenBrowser, "== xdg-open\nhttp://127.0.0.1:8443\n"},
      {kTagRevealLog, "== xdg-open\n" + (desk.dir / "state") + "\n"},
      {kTagRevealConfig, "== xdg-open\n" + desk.dir.path() + "\n"},
      // The executable path stays one argument, blanks and all.
      {kTagInstall, "== pkexec\n/opt/my apps/vormel\n--install\n--addr\n0.0.0.0:8443\n"},
      {kTagRemove, "== pkexec\n/opt/my apps/vormel\n--remove\n"},
      {kTagRestart, "== pkexec\n/opt/my apps/vormel\n--restart\n"},
      {42, ""},
  };
  for (const auto& c : cases) {
    // Limits the comparison to this click's call. Tag 42 belongs to no item and must leave no log
    // at all.
    std::filesystem::remove(desk.dir / "calls.log");
    m.click(c.tag);
    EXPECT_EQ(desk.calls(), c.call) << c.tag;
  }
  m.click(kTagQuit);
  EXPECT_EQ(m.quits, 1);
  EXPECT_TRUE(logs.has("quit via menu"));
}

// Here an empty answer counts as a cancel, unlike in Change Password: the flow ends before the NAT
// probe and before an ini file exists.
TEST(StatusMenu, CloudConnectCancelledAtThePasswordChangesNothing) {
  FakeDesktop desk;
  MenuUnderTest m(desk);
  for (const char* answer : {"<cancel>", ""}) {
    std::filesystem::remove(desk.dir / "asked");
    std::filesystem::remove(desk.dir / "calls.log");
    desk.answers(std::string(answer) + "\n");
    m.click(kTagCloudConnect);
    EXPECT_EQ(desk.calls(), promptCall("Cloud Connect needs a password. Set one now:")) << answer;
    EXPECT_FALSE(std::filesystem::exists(desk.dir / "vormel.ini"));
    EXPECT_EQ(m.probes, 0);
  }
}

TEST(StatusMenu, CloudConnectOnASymmetricNATStopsAfterTheCheck) {
  FakeDesktop desk;
  ASSERT_TRUE(desk.settings.write("auth", "password", "already"));
  MenuUnderTest m(desk);
  m.nat = true;
  m.click(kTagCloudConnect);
  // No password question: one is set.
  EXPECT_EQ(desk.calls(), infoCall("Checking NAT type\u2026 this takes a few seconds.") +
                              infoCall("This network uses a symmetric NAT \u2014 Cloud Connect can't be used here."));
  EXPECT_FALSE(desk.settings.useCloud());
  EXPECT_EQ(m.cloudStarts, 0);

  std::filesystem::remove(desk.dir / "calls.log");
  m.nat = fail("stun stun.example:19302: timeout");
  m.click(kTagCloudConnect);
  EXPECT_NE(desk.calls().find(
                infoCall("NAT check failed (stun stun.example:19302: timeout). Check your network and try again.")),
            std::string::npos);
  EXPECT_FALSE(desk.settings.useCloud());

  std::filesystem::remove(desk.dir / "calls.log");
  m.nat = false;
  m.hostID = fail("key file unreadable");
  m.click(kTagCloudConnect);
  EXPECT_NE(desk.calls().find(infoCall("Failed to create host identity: key file unreadable")), std::string::npos);
  EXPECT_FALSE(desk.settings.useCloud());
}

TEST(StatusMenu, CloudConnectEnabledStoresPasswordAndFlagAndShowsTheQR) {
  FakeDesktop desk;
  MenuUnderTest m(desk);
  const std::string password = "p\"w\\d;#x";  // quotes, backslash, comment characters
  desk.answers(password + "\n");
  m.click(kTagCloudConnect);
  EXPECT_EQ(desk.settings.password(), password);
  EXPECT_TRUE(desk.settings.useCloud());
  EXPECT_EQ(m.cloudStarts, 1);
  const std::string url = "https://" + desk.settings.relayHost() + "/c/ABCDEF234567";
  const std::string qr = desk.dir / "vormel-cloud-qr.png";
  // xdg-open runs beside the last dialog, so its place among them varies.
  std::string calls = desk.calls();
  const std::string opened = "== xdg-open\n" + qr + "\n";
  ASSERT_NE(calls.find(opened), std::string::npos) << calls;
  calls.erase(calls.find(opened), opened.size());
  EXPECT_EQ(calls, promptCall("Cloud Connect needs a password. Set one now:") +
                       infoCall("Checking NAT type\u2026 this takes a few seconds.") +
                       infoCall("Cloud Connect enabled.\n\nHost ID: ABCDEF234567\nURL: " + url +
                                "\n\nScan the QR (opened in Preview) or enter the URL on your phone/Mac, then "
                                "connect with the password."));
  // A real 512x512 PNG.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, qr.c_str())) << img.message;
  EXPECT_EQ(img.width, 512u);
  EXPECT_EQ(img.height, 512u);
  png_image_free(&img);
}

TEST(StatusMenu, QRFileNeverFollowsALinkAtItsName) {
  FakeDesktop desk;
  testing::TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), (desk.dir / "vormel-cloud-qr.png").c_str()), 0);
  MenuUnderTest m(desk);
  m.menu->openCloudQR("https://relay.example/c/X");
  m.dialogs.waitOpens();
  // An intact victim alone could also mean that nothing was written, so the next check shows that
  // the link itself is gone from the name.
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(desk.dir / "vormel-cloud-qr.png"));
}

TEST(StatusMenu, QRFailureIsLoggedAndNothingOpened) {
  FakeDesktop desk;
  testing::LogCapture logs;
  MenuUnderTest m(desk);
  std::filesystem::create_directory(desk.dir / "vormel-cloud-qr.png");  // cannot be replaced by a file
  m.menu->openCloudQR("https://relay.example/c/X");
  m.dialogs.waitOpens();
  EXPECT_TRUE(logs.has("cloud: QR generation failed: "));
  EXPECT_EQ(desk.calls(), "");
}

TEST(StatusMenu, ChangePasswordStoresEvenAnEmptyOne) {
  FakeDesktop desk;
  ASSERT_TRUE(desk.settings.write("auth", "password", "old"));
  MenuUnderTest m(desk);
  desk.answers("<cancel>\n\n");
  m.click(kTagChangePassword);  // cancelled: unchanged, nothing shown
  EXPECT_EQ(desk.settings.password(), "old");
  EXPECT_EQ(desk.calls(), promptCall("New password:"));
  EXPECT_EQ(m.cloudStarts, 0);

  std::filesystem::remove(desk.dir / "calls.log");
  m.click(kTagChangePassword);  // an empty answer turns the password off
  EXPECT_EQ(desk.settings.password(), "");
  EXPECT_EQ(desk.calls(), promptCall("New password:") + infoCall("Password changed."));
  EXPECT_EQ(m.cloudStarts, 1);
}

TEST(StatusMenu, PasswordThatCannotBeSavedIsShown) {
  FakeDesktop desk;
  desk.settings = host::Settings(desk.dir / "missing/dir/vormel.ini");
  MenuUnderTest m(desk);
  desk.answers("secret\n");
  m.click(kTagChangePassword);
  EXPECT_NE(desk.calls().find("--text\nFailed to save password: "), std::string::npos) << desk.calls();
  EXPECT_EQ(desk.calls().find("Password changed."), std::string::npos);
  EXPECT_EQ(m.cloudStarts, 0);
}

}  // namespace
}  // namespace vormel::platform
