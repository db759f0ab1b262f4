#include "host/config.h"

#include <dirent.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ini.h"
#include "base/log.h"
#include "base/logfile.h"
#include "base/paths.h"
#include "support/temp_dir.h"

namespace vormel {
namespace {

// Returns an empty string when the file cannot be opened.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates an existing file in place, so its permission bits stay. A failed open goes unreported
// and shows up in the checks that follow.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. A missing file
// gives 0, which matches none of the modes expected here.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Every test gets its own directory, HOME and XDG variables, configuration
// path and captured log; all are restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      const char* v = std::getenv(name);
      savedEnv_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    home_ = dir_ + "/home";
    std::filesystem::create_directory(home_);
    ::setenv("HOME", home_.c_str(), 1);
    path_ = dir_ + "/vormel.ini";
    settings_ = host::Settings(path_);
    savedUmask_ = ::umask(022);
    log::setHook([this](std::string_view m) { logs_.emplace_back(m); });
  }

  void TearDown() override {
    log::setHook(nullptr);
    ::umask(savedUmask_);
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  vormel::testing::TempDir tmp_{"vormel-config-test"};
  std::string dir_ = tmp_.path(), home_, path_;
  host::Settings settings_;
  std::vector<std::string> logs_;

 private:
  std::map<std::string, std::optional<std::string>> savedEnv_;
  mode_t savedUmask_ = 022;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsSilently) {
  EXPECT_EQ(settings_.password(), "");
  EXPECT_FALSE(settings_.useCloud());
  EXPECT_TRUE(settings_.keepAwakeOnAC());
  EXPECT_EQ(settings_.port("port"), 0);
  EXPECT_EQ(settings_.port("rtc_port"), 0);
  EXPECT_EQ(settings_.relayHost(), "relay.vormel.app");
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ConfigTest, ReadsEachKeyAndFallsBackToItsDefault) {
  struct Case {
    std::string text;
    std::string password = "";
    int port = 0;
    int rtcPort = 0;
    bool useCloud = false;
    std::string relay = "relay.vormel.app";
    bool keepAwake = true;
    std::vector<std::string> stun = {"stun.l.google.com:19302", "stun1.l.google.com:19302"};
  };
  const std::vector<Case> cases = {
      {.text = "[network]\nport = 0x1F90\nrtc_port = 9000\n", .port = 8080, .rtcPort = 9000},
      {.text = "[network]\nport = 0\n"},
      {.text = "[network]\nport = 70000\n"},
      {.text = "[network]\nport = abc\n"},
      {.text = "[network]\nport = -1\nrtc_port = 65535\n", .rtcPort = 65535},
      {.text = "[network]\nport = 017\n", .port = 15},
      {.text = "[power]\nkeep_awake_on_ac = Y\n"},
      {.text = "[power]\nkeep_awake_on_ac = no\n", .keepAwake = false},
      {.text = "[power]\nkeep_awake_on_ac = OFF\n", .keepAwake = false},
      {.text = "[cloud]\nuse_cloud = 1\n", .useCloud = true},
      {.text = "[cloud]\nuse_cloud = yes please\n"},
      {.text = "[cloud]\nrelay =\n"},
      {.text = "[cloud]\nrelay = r.example.org:8443\n", .relay = "r.example.org:8443"},
      {.text = "host = r.example.org\n[cloud]\nrelay = %(host)s:8443\n",
       .relay = "r.example.org:8443"},
      {.text = "[auth]\npassword = abc;def\n", .password = "abc"},
      {.text = "[auth]\npassword = \"  spaced  \"\n", .password = "  spaced  "},
      {.text = "[Auth]\npassword = other-case\n"},
      {.text = "[cloud]\nstun_servers = a.test:3478 , b.test:3479\n", .stun = {"a.test:3478", "b.test:3479"}},
      {.text = "[cloud]\nstun_servers = , ,\n"},
  };
  for (const Case& c : cases) {
    writeFile(path_, c.text);
    EXPECT_EQ(settings_.password(), c.password) << c.text;
    EXPECT_EQ(settings_.port("port"), c.port) << c.text;
    EXPECT_EQ(settings_.port("rtc_port"), c.rtcPort) << c.text;
    EXPECT_EQ(settings_.useCloud(), c.useCloud) << c.text;
    EXPECT_EQ(settings_.relayHost(), c.relay) << c.text;
    EXPECT_EQ(settings_.keepAwakeOnAC(), c.keepAwake) << c.text;
    EXPECT_EQ(settings_.stunServers(), c.stun) << c.text;
  }
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ConfigTest, UnreadableFileLogsOnEveryReadWithoutThePassword) {
  writeFile(path_, "[auth\npassword = secret-value\n");
  EXPECT_EQ(settings_.password(), "");
  EXPECT_EQ(settings_.password(), "");
  EXPECT_FALSE(settings_.keepAwakeOnAC());
  EXPECT_FALSE(settings_.useCloud());
  EXPECT_EQ(settings_.relayHost(), "relay.vormel.app");
  EXPECT_EQ(settings_.port("port"), 0);
  std::string failed = "Failed to load " + path_ + ": line 1: unclosed section";
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       failed, failed,
                       "power: cannot read availability setting: line 1: unclosed section"}));

  // A path that exists but cannot be read fails the same way.
  logs_.clear();
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_EQ(settings_.password(), "");
  EXPECT_FALSE(settings_.keepAwakeOnAC());
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "Failed to load " + path_ + ": read " + path_ + ": Is a directory",
                       "power: cannot read availability setting: read " + path_ +
                           ": Is a directory"}));
}

TEST_F(ConfigTest, UnsetPathMeansTheWorkingDirectory) {
  settings_ = host::Settings();
  EXPECT_EQ(settings_.path(), "vormel.ini");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  writeFile("vormel.ini", "[auth]\npassword = here\n");
  EXPECT_EQ(settings_.password(), "here");
  std::filesystem::current_path(cwd);
}

TEST_F(ConfigTest, WriteIniKeyCreatesAPrivateFileWithOnlyThatKey) {
  ASSERT_TRUE(settings_.write("auth", "password", "abc;def").has_value());
  EXPECT_EQ(readFile(path_), "[auth]\npassword = `abc;def`\n");
  EXPECT_EQ(fileMode(path_), 0600);
  EXPECT_EQ(settings_.password(), "abc;def");
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(dirEntries(dir_), (std::vector<std::string>{"home", "vormel.ini"}));
}

TEST_F(ConfigTest, WriteIniKeyKeepsCommentsValuesAndMode) {
  writeFile(path_,
            "; Vormel configuration\n"
            "[auth]\n"
            "password=old\n"
            "\n"
            "[network]\n"
            "; listen port\n"
            "port=8080 ; inline\n"
            "rtc_port=8081\n");
  ::chmod(path_.c_str(), 0640);
  ASSERT_TRUE(settings_.write("cloud", "use_cloud", "true").has_value());
  ASSERT_TRUE(settings_.write("auth", "password", " new pass ").has_value());
  EXPECT_EQ(readFile(path_),
            "; Vormel configuration\n"
            "[auth]\n"
            "password = \" new pass \"\n"
            "\n"
            "[network]\n"
            "; listen port\n"
            "port     = 8080\n"
            "rtc_port = 8081\n"
            "\n"
            "[cloud]\n"
            "use_cloud = true\n");
  EXPECT_EQ(fileMode(path_), 0640);
  EXPECT_TRUE(settings_.useCloud());
  EXPECT_EQ(settings_.password(), " new pass ");
  EXPECT_EQ(settings_.port("port"), 8080);
  EXPECT_EQ(dirEntries(dir_), (std::vector<std::string>{"home", "vormel.ini"}));
}

TEST_F(ConfigTest, WriteIniKeyReplacesASymlinkTargetNotTheLink) {
  std::string target = dir_ + "/real.ini";
  writeFile(target, "[auth]\npassword = a\n");
  std::filesystem::create_symlink(target, path_);
  ASSERT_TRUE(settings_.write("auth", "password", "b").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(readFile(target), "[auth]\npassword = b\n");
}

TEST_F(ConfigTest, WriteIniKeyOverAnUnparseableFileKeepsItsText) {
  const std::string broken = "[auth\npassword = a\n[network]\nport = 9000\n";
  writeFile(path_, broken);
  ASSERT_TRUE(settings_.write("auth", "password", "b").has_value());
  EXPECT_EQ(readFile(path_), "[auth]\npassword = b\n");
  EXPECT_EQ(readFile(path_ + ".bak"), broken);
  EXPECT_EQ(logs_, (std::vector<std::string>{"kept unreadable " + path_ + " as " + path_ +
                                             ".bak"}));
}

TEST_F(ConfigTest, WriteIniKeyReturnsErrorsAndLeavesTheFile) {
  writeFile(path_, "[auth]\npassword = a\n");
  auto bad = settings_.write("auth", "pass=word", "b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid key name \"pass=word\"");
  EXPECT_EQ(readFile(path_), "[auth]\npassword = a\n");

  std::string missingDir = dir_ + "/missing/vormel.ini";
  settings_ = host::Settings(missingDir);
  auto err = settings_.write("auth", "password", "b");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "create temporary file for " + missingDir + ": No such file or directory");
}

TEST_F(ConfigTest, StubIsPrivateHoldsAFreshPasswordAndNeverReplacesAFile) {
  ::umask(0);  // the mode must not depend on the umask
  auto generated = host::ensureIniStub(path_);
  ASSERT_TRUE(generated.has_value());
  EXPECT_EQ(fileMode(path_), 0600);
  std::string text = readFile(path_);
  EXPECT_EQ(text, host::iniStub(*generated));
  auto doc = ini::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  std::vector<std::string> sections;
  for (const auto& s : doc->sections()) sections.push_back(s.name);
  EXPECT_EQ(sections, (std::vector<std::string>{"", "auth", "network", "power"}));
  // The generated password is what the handshake uses: the host is not open.
  EXPECT_EQ(settings_.password(), *generated);
  EXPECT_EQ(generated->size(), 23u);  // 4 groups of 5 and 3 dashes
  EXPECT_EQ(generated->find_first_not_of("abcdefghijkmnpqrstuvwxyz23456789-"), std::string::npos);
  EXPECT_EQ(settings_.port("port"), 8080);
  EXPECT_EQ(settings_.port("rtc_port"), 8081);
  EXPECT_TRUE(settings_.keepAwakeOnAC());
  EXPECT_FALSE(settings_.useCloud());
  EXPECT_FALSE(settings_.allowHandshakeV1());

  // An existing file, even one with an explicitly empty password, is kept.
  writeFile(path_, "[auth]\npassword =\n");
  EXPECT_FALSE(host::ensureIniStub(path_).has_value());
  EXPECT_EQ(readFile(path_), "[auth]\npassword =\n");
  EXPECT_EQ(settings_.password(), "");

  // Without an argument the stub goes to the user's settings directory,
  // with a password of its own.
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
  ensureDirs();
  auto second = host::ensureIniStub();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *generated);
  EXPECT_EQ(readFile(dir_ + "/xdg/vormel/vormel.ini"), host::iniStub(*second));
}

TEST_F(ConfigTest, AllowV1ReadsABooleanDefaultingToFalse) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"", false}, {"[auth]\nallow_v1 = false\n", false}, {"[auth]\nallow_v1 = no\n", false},
               {"[auth]\nallow_v1 = true\n", true}, {"[auth]\nallow_v1 = yes\n", true},
               {"[auth]\nallow_v1 = maybe\n", false}};
  for (auto c : cases) {
    writeFile(path_, c.text);
    EXPECT_EQ(settings_.allowHandshakeV1(), c.want) << c.text;
  }
}

TEST_F(ConfigTest, LocationsFollowHomeAndXdgVariables) {
  EXPECT_EQ(userHome(), home_);
  EXPECT_EQ(appSupportDir(), home_ + "/.config/vormel");
  // This path comes from the environment alone; the one the fixture passed to setIniPath() has no
  // effect on it.
  EXPECT_EQ(iniPath(), home_ + "/.config/vormel/vormel.ini");
  EXPECT_EQ(logsDir(), home_ + "/.local/state/vormel");
  EXPECT_EQ(logPath(), home_ + "/.local/state/vormel/vormel.log");
  // Unlike the settings and log directories, the cache directory is returned without a vormel
  // part.
  EXPECT_EQ(cacheDir(), home_ + "/.cache");

  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(iniPath(), "/x/config/vormel/vormel.ini");
  EXPECT_EQ(logPath(), "/x/state/vormel/vormel.log");
  EXPECT_EQ(cacheDir(), "/x/cache");

  // Relative XDG values are not valid and count as unset.
  ::setenv("XDG_CONFIG_HOME", "rel/config", 1);
  ::setenv("XDG_STATE_HOME", "", 1);
  ::setenv("XDG_CACHE_HOME", "rel", 1);
  EXPECT_EQ(appSupportDir(), home_ + "/.config/vormel");
  EXPECT_EQ(logsDir(), home_ + "/.local/state/vormel");
  EXPECT_EQ(cacheDir(), home_ + "/.cache");

  // An empty HOME falls back to the account's home directory.
  ::setenv("HOME", "", 1);
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // The expected value comes from the account database, so the test holds for whichever user runs
  // it.
  EXPECT_EQ(userHome(), pw->pw_dir);
}

TEST_F(ConfigTest, EnsureDirsCreatesBothDirectoriesWithParents) {
  ensureDirs();
  // The .local directory is listed because it is merely a parent of the log directory and has to
  // be created on the way with the same mode.
  for (const std::string& d : {appSupportDir(), logsDir(), home_ + "/.local"}) {
    EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
    EXPECT_EQ(fileMode(d), 0755) << d;
  }
  ensureDirs();  // existing directories are fine
  // A file in the way is not an error either.
  ::setenv("XDG_STATE_HOME", (dir_ + "/blocker").c_str(), 1);
  writeFile(dir_ + "/blocker", "x");
  ensureDirs();
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ConfigTest, RotatesOnlyAboveFourMebibytes) {
  const std::string log = dir_ + "/vormel.log";
  const std::string old = log + ".1";
  // The limit itself is still allowed: 4 * 1024 * 1024 = 4194304 bytes stay in place, and the
  // older file is not touched.
  writeFile(log, std::string(kLogRotateSize, 'a'));
  writeFile(old, "older");
  rotateIfLarge(log);
  EXPECT_EQ(std::filesystem::file_size(log), 4194304u);
  EXPECT_EQ(readFile(old), "older");

  // One byte more triggers the rotation, which moves the log away and replaces the previous .1
  // file, so a single old log is kept.
  writeFile(log, std::string(kLogRotateSize + 1, 'b'));
  rotateIfLarge(log);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::file_size(old), 4194305u);

  rotateIfLarge(log);  // no file: nothing to do
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ConfigTest, FailedRotationIsLoggedAndIgnored) {
  const std::string log = dir_ + "/vormel.log";
  writeFile(log, std::string(kLogRotateSize + 1, 'a'));
  // A directory in place of the old log makes the rename fail, since a file cannot be renamed over
  // a directory. The log must then stay where it is.
  std::filesystem::create_directories(log + ".1/inside");
  rotateIfLarge(log);
  EXPECT_TRUE(std::filesystem::exists(log));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "rotate log " + log + ": rename " + log + " " + log +
                          ".1: Is a directory (continuing)");
}

TEST_F(ConfigTest, OpenLogFileRotatesAppendsAndDetaches) {
  ensureDirs();
  const std::string path = logPath();
  writeFile(path, std::string(kLogRotateSize + 1, 'a'));
  {
    // Log output goes to the file for as long as this handle lives; leaving the block detaches it,
    // so the message logged between the two blocks must not appear.
    LogFile file = openLogFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::filesystem::file_size(path + ".1"), 4194305u);
    EXPECT_EQ(fileMode(path), 0644);
    VLOG("first line {}", 1);
  }
  VLOG("not in the file");
  {
    LogFile file = openLogFile();
    ASSERT_NE(file, nullptr);
    VLOG("second line");
  }
  std::string text = readFile(path);
  EXPECT_NE(text.find("config_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find(": first line 1\n"), std::string::npos);
  EXPECT_NE(text.find(": second line\n"), std::string::npos);
  EXPECT_EQ(text.find("not in the file"), std::string::npos);
  // Two lines in total show both that the second opening appended to the first and that the
  // oversized content went to the .1 file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(ConfigTest, OpenLogFileFailureContinuesOnStandardError) {
  // A directory at the log's own path makes the open fail. The caller gets a null handle and a
  // single message, and logging goes on without the file.
  std::filesystem::create_directories(logPath());
  LogFile file = openLogFile();
  EXPECT_EQ(file, nullptr);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "open log " + logPath() + ": open " + logPath() +
                          ": Is a directory (continuing on stderr)");
}

}  // namespace
}  // namespace vormel
