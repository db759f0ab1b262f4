// The macOS dialogs and commands as the menu uses them, run on any system:
// fake osascript and open first on PATH record their arguments and answer
// as the real ones do, and the administrator command that reaches the fake
// is decoded from its AppleScript literal and run by a real shell.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/subprocess.h"
#include "platform/macos/dialogs_macos.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace vormel::platform {
namespace {

using testing::readFile;
using testing::writeFile;

// The text of the AppleScript string literal that starts at `at` in script,
// and where it ends; none when it is not a well-formed literal.
std::optional<std::pair<std::string, size_t>> decodeLiteral(const std::string& script, size_t at) {
  if (at >= script.size() || script[at] != '"') return std::nullopt;
  std::string text;
  for (size_t i = at + 1; i < script.size(); ++i) {
    char c = script[i];
    if (c == '"') return std::pair{text, i + 1};
    if (c == '\\') {
      if (++i == script.size()) return std::nullopt;
      c = script[i];
      if (c != '\\' && c != '"') return std::nullopt;
    }
    text += c;
  }
  return std::nullopt;
}

// The literal between prefix and suffix, which must be all the script holds.
std::optional<std::string> literalBetween(const std::string& script, const std::string& prefix,
                                          const std::string& suffix) {
  if (!script.starts_with(prefix)) return std::nullopt;
  auto lit = decodeLiteral(script, prefix.size());
  if (!lit || script.substr(lit->second) != suffix) return std::nullopt;
  return lit->first;
}

// osascript and open first on PATH. Each call is recorded, under a lock, as
// its arguments each followed by a NUL after a line "== TOOL". A prompt
// prints the file "reply" as it is and exits with the number in "status"
// (0 without it); with a file "hold" the prompt instead announces itself on
// the FIFO "started" and then waits on the FIFO "hold", which nobody writes.
class FakeMac {
 public:
  FakeMac() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir / "bin");
    const std::string log = dir / "calls.log";
    for (const char* tool : {"osascript", "open"}) {
      std::string p = dir / (std::string("bin/") + tool);
      std::ofstream s(p);
      s << "#!/bin/sh\n{ flock 9; { echo '== " << tool
        << "'; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >&9; } 9>> '" << log << "'\n";
      if (std::string(tool) == "osascript") {
        const std::string d = dir.path();
        s << "case \"$2\" in *'default answer'*)\n"
          << "  if [ -e '" << d << "/hold' ]; then echo up > '" << d << "/started'; exec cat '" << d
          << "/hold'; fi\n"
          << "  cat '" << d << "/reply' 2>/dev/null\n"
          << "  exit $(cat '" << d << "/status' 2>/dev/null || echo 0);;\n"
          << "*'display dialog'*) echo 'button returned:OK';;\nesac\n";
      }
      s << "exit 0\n";
      s.close();
      ::chmod(p.c_str(), 0755);
    }
    ::setenv("PATH", (dir / "bin" + ":" + oldPath_).c_str(), 1);
  }
  ~FakeMac() { ::setenv("PATH", oldPath_.c_str(), 1); }

  // The calls so far, each as the tool's name and its arguments.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    std::string log = readFile(dir / "calls.log");
    size_t at = 0;
    while (at < log.size()) {
      size_t nl = log.find('\n', at);
      if (!log.substr(at).starts_with("== ") || nl == std::string::npos) break;
      std::vector<std::string> call = {log.substr(at + 3, nl - at - 3)};
      at = nl + 1;
      // Arguments up to the next record's header.
      while (at < log.size() && !log.substr(at).starts_with("== ")) {
        size_t nul = log.find('\0', at);
        if (nul == std::string::npos) return {{"<torn record>"}};
        call.push_back(log.substr(at, nul - at));
        at = nul + 1;
      }
      out.push_back(std::move(call));
    }
    return out;
  }
  void clear() { std::filesystem::remove(dir / "calls.log"); }

  testing::TempDir dir;

 private:
  std::string oldPath_;
};

TEST(MacDialogs, QuotingForAppleScriptAndTheShell) {
  struct Case {
    std::string text, osa, shell;
  } cases[] = {
      {"plain", "\"plain\"", "'plain'"},
      {"", "\"\"", "''"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "'say \"hi\"'"},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\"", "'C:\\dir\\'"},
      {"\\\"", "\"\\\\\\\"\"", "'\\\"'"},
      {"it's", "\"it's\"", "'it'\\''s'"},
      {"a\nb\r", "\"a\nb\r\"", "'a\nb\r'"},
      {"$HOME `id` *", "\"$HOME `id` *\"", "'$HOME `id` *'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(osaQuote(c.text), c.osa) << c.text;
    EXPECT_EQ(shellQuote(c.text), c.shell) << c.text;
    auto back = decodeLiteral(osaQuote(c.text), 0);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->first, c.text);
    EXPECT_EQ(back->second, c.osa.size()) << "the literal ends where it should";
  }
}

TEST(MacDialogs, InfoShowsTheMessageLiterally) {
  FakeMac mac;
  MacDialogs dialogs("/Applications/Vormel.app/Contents/MacOS/vormel");
  auto d = dialogs.dialogs();
  const std::string suffix = " buttons {\"OK\"} default button \"OK\" with title \"Vormel\"";
  struct Case {
    std::string message, script;
  } cases[] = {
      {"Password changed.", "display dialog \"Password changed.\"" + suffix},
      {"a \"quoted\" word", "display dialog \"a \\\"quoted\\\" word\"" + suffix},
      {"back\\slash\\", "display dialog \"back\\\\slash\\\\\"" + suffix},
      {"\" & (do shell script \"id\") & \"",
       "display dialog \"\\\" & (do shell script \\\"id\\\") & \\\"\"" + suffix},
      {"Cloud Connect enabled.\n\nHost ID: x\nURL: y",
       "display dialog \"Cloud Connect enabled.\n\nHost ID: x\nURL: y\"" + suffix},
  };
  for (const auto& c : cases) {
    mac.clear();
    d.info(c.message);
    std::vector<std::vector<std::string>> want = {{"osascript", "-e", c.script}};
    EXPECT_EQ(mac.calls(), want) << c.message;
    EXPECT_EQ(literalBetween(c.script, "display dialog ", suffix), c.message)
        << "the literal holds the message whole";
  }
}

TEST(MacDialogs, PromptAnswers) {
  FakeMac mac;
  MacDialogs dialogs("/usr/local/bin/vormel");
  auto d = dialogs.dialogs();
  const std::string ok = "button returned:OK, text returned:";
  struct Case {
    std::string name, prompt;
    bool hidden;
    std::string reply;
    int status;
    std::optional<std::string> answer;
  } cases[] = {
      {"normal", "Name:", false, ok + "alice\n", 0, "alice"},
      {"hidden", "New password:", true, ok + "s3cret\n", 0, "s3cret"},
      {"quotes and backslashes pass through", "Say \"it\":", true, ok + "a\"b\\c\n", 0, "a\"b\\c"},
      {"empty answer", "New password:", true, ok + "\n", 0, ""},
      {"trailing CR and LF removed", "Name:", false, ok + "bob\r\n\r\n", 0, "bob"},
      {"inner line breaks kept", "Name:", false, ok + "two\nlines\n", 0, "two\nlines"},
      {"marker in the answer", "Name:", false, ok + "text returned:x\n", 0, "text returned:x"},
      {"cancel", "Name:", false, "", 1, std::nullopt},
      {"failure with a marker", "Name:", false, ok + "x\n", 1, std::nullopt},
      {"missing marker", "Name:", false, "button returned:OK\n", 0, std::nullopt},
      {"no output", "Name:", false, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    mac.clear();
    writeFile(mac.dir / "reply", c.reply);
    writeFile(mac.dir / "status", std::to_string(c.status));
    EXPECT_EQ(d.prompt(c.prompt, c.hidden), c.answer) << c.name;
    std::string script = "display dialog " + osaQuote(c.prompt) +
                         " default answer \"\" with title \"Vormel\"" +
                         (c.hidden ? " with hidden answer" : "");
    std::vector<std::vector<std::string>> want = {{"osascript", "-e", script}};
    EXPECT_EQ(mac.calls(), want) << c.name;
  }
  EXPECT_EQ(
      osaPromptScript("Say \"it\":", true),
      "display dialog \"Say \\\"it\\\":\" default answer \"\" with title \"Vormel\" with hidden answer");
}

// The command that reaches the administrator prompt, run by a real shell,
// starts the executable as one word and hands it each argument unchanged.
TEST(MacDialogs, AdminCommandKeepsEveryWordWhole) {
  FakeMac mac;
  std::filesystem::create_directories(mac.dir / "my apps");
  const std::string exe = mac.dir / "my apps/it's \"vormel\" $HOME `id`";
  const std::string argsLog = mac.dir / "args.log";
  {
    std::ofstream s(exe);
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << argsLog << "'\n";
  }
  ::chmod(exe.c_str(), 0755);
  MacDialogs dialogs(exe);
  auto d = dialogs.dialogs();
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--install", "--addr", "0.0.0.0:8443"}},
      {{"--remove"}},
      {{"--restart"}},
      {{"it's", "a \"b\" \\c", "", "$(id)"}},
  };
  for (const auto& c : cases) {
    mac.clear();
    std::filesystem::remove(argsLog);
    d.runAdmin(c.args);
    auto calls = mac.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 3u);
    EXPECT_EQ(calls[0][0], "osascript");
    EXPECT_EQ(calls[0][1], "-e");
    const std::string& script = calls[0][2];
    EXPECT_EQ(script, osaAdminScript(exe, c.args));
    auto command = literalBetween(script, "do shell script ", " with administrator privileges");
    ASSERT_TRUE(command) << script;
    auto ran = runCommand({"/bin/sh", "-c", *command}, nullptr);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status, 0) << *command << ": " << ran->err;
    std::string want;
    for (const auto& a : c.args) want += a + '\0';
    EXPECT_EQ(readFile(argsLog), want) << *command;
  }
  EXPECT_EQ(osaAdminScript("/opt/my apps/it's", {"--remove"}),
            "do shell script \"'/opt/my apps/it'\\\\''s' '--remove'\" with administrator privileges");
}

TEST(MacDialogs, OpensURLsAndFiles) {
  FakeMac mac;
  MacDialogs dialogs("/usr/local/bin/vormel");
  auto d = dialogs.dialogs();
  const std::string file = mac.dir / "a dir/vormel-cloud-qr \"1\".png";
  for (const std::string& target : {std::string("http://127.0.0.1:8443"), file}) {
    mac.clear();
    d.open(target);
    dialogs.waitOpens();
    std::vector<std::vector<std::string>> want = {{"open", target}};
    EXPECT_EQ(mac.calls(), want) << target;
  }
}

TEST(MacDialogs, CloseEndsAnOpenDialogAndAnswersLaterOnesAsCancelled) {
  FakeMac mac;
  ASSERT_EQ(::mkfifo((mac.dir / "started").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((mac.dir / "hold").c_str(), 0600), 0);
  MacDialogs dialogs("/usr/local/bin/vormel");
  auto d = dialogs.dialogs();
  std::optional<std::string> answer = "not asked";
  std::thread asking([&] { answer = d.prompt("New password:", true); });
  // Opening the FIFO waits for the fake to announce that it is up.
  EXPECT_EQ(readFile(mac.dir / "started"), "up\n");
  dialogs.close();
  asking.join();
  EXPECT_EQ(answer, std::nullopt);

  mac.clear();
  d.info("after close");
  EXPECT_EQ(d.prompt("after close", false), std::nullopt);
  EXPECT_TRUE(mac.calls().empty());
}

// The menu's items reach the Mac commands with the menu's own arguments.
TEST(MacDialogs, MenuItemsRunThroughThem) {
  FakeMac mac;
  const std::string exe = "/Applications/My Apps/Vormel.app/Contents/MacOS/vormel";
  MacDialogs dialogs(exe);
  StatusMenuConfig c;
  c.dialogs = dialogs.dialogs();
  c.cloud.hostHash = []() -> Result<std::string> { return std::string("abcdef234567abcd"); };
  c.cloud.startCloudConnect = [] {};
  c.cloud.cloudWake = [] {};
  c.cloud.probeSymmetricNAT = []() -> Result<bool> { return false; };
  c.addr = [] { return std::string("0.0.0.0:8443"); };
  c.logPath = mac.dir / "vormel.log";
  c.iniPath = mac.dir / "vormel.ini";
  c.tmpDir = mac.dir.path();
  c.quit = [] {};
  StatusMenu menu(std::move(c));
  struct Case {
    int tag;
    std::vector<std::vector<std::string>> calls;
  } cases[] = {
      {kTagOpenBrowser, {{"open", "http://127.0.0.1:8443"}}},
      {kTagInstall, {{"osascript", "-e", osaAdminScript(exe, {"--install", "--addr", "0.0.0.0:8443"})}}},
      {kTagRemove, {{"osascript", "-e", osaAdminScript(exe, {"--remove"})}}},
      {kTagRestart, {{"osascript", "-e", osaAdminScript(exe, {"--restart"})}}},
  };
  for (const auto& k : cases) {
    mac.clear();
    menu.onMenuAction(k.tag);
    menu.wait();
    dialogs.waitOpens();
    EXPECT_EQ(mac.calls(), k.calls) << k.tag;
  }
}

}  // namespace
}  // namespace vormel::platform
