// Upload destinations and selection queries with fake desktop helpers
// (zenity, osascript) on PATH: real processes, real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/transfer/upload_dest.h"
#include "platform/linux/file_manager_linux.h"
#include "platform/macos/file_manager_macos.h"
#include "support/bare_host.h"
#include "support/temp_dir.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of fake helpers put in front of PATH (and DISPLAY set) while it lives.
class FakeDesktop {
 public:
  // The fake folder goes in front of the old PATH, so its tools win while sh, head and sleep are
  // still found. Objects may nest: the inner one saves the outer one's values, and reverse
  // destruction puts them back in turn.
  FakeDesktop() {
    fs::create_directories(dir_ / "bin");
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* d = std::getenv("DISPLAY");
    // Kept apart from the value, because an unset DISPLAY has to be unset again and not left as an
    // empty string.
    hadDisplay_ = d != nullptr;
    // Copied now, since the setenv below may invalidate the pointer from getenv.
    if (d) oldDisplay_ = d;
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    ::setenv("DISPLAY", ":77", 1);
  }
  ~FakeDesktop() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (hadDisplay_) {
      ::setenv("DISPLAY", oldDisplay_.c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // Writing a name again replaces its script, which lets one test change a tool's behaviour
  // midway. The stream is closed before the file is made executable, as Linux refuses to run a
  // file still open for writing.
  void tool(const std::string& name, const std::string& body) {
    auto p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path dir() const { return dir_; }
  // A missing file reads as empty, so a caller cannot tell "not created" from "nothing written
  // yet" by this alone.
  std::string file(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testing::TempDir tmp_{"upload-dest"};
  // Taken from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::string oldPath_, oldDisplay_;
  bool hadDisplay_ = false;
};

// A context with no stop request behind it: nothing ends it while a chooser is open.
UploadContext background() { return UploadContext{}; }

// zenity opens on the folder asked for when it is one, else on Downloads.
TEST(UploadDestination, LinuxChooserIsZenityOpeningOnTheStartFolderOrDownloads) {
  FakeDesktop d;
  fs::create_directories(d.dir() / "chosen");
  fs::create_directories(d.dir() / "Downloads");
  fs::create_directories(d.dir() / "last");
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", d.dir().c_str(), 1);
  d.tool("zenity", "printf '%s\\n' \"$@\" > " + (d.dir() / "args").string() + "\necho " +
                       (d.dir() / "chosen").string());
  struct Case {
    std::string start;
    std::string opensOn;
  } cases[] = {
      {"", (d.dir() / "Downloads").string() + "/"},
      {(d.dir() / "last").string(), (d.dir() / "last").string() + "/"},
      {(d.dir() / "last").string() + "/", (d.dir() / "last").string() + "/"},
      {(d.dir() / "gone").string(), (d.dir() / "Downloads").string() + "/"},
      {"relative", (d.dir() / "Downloads").string() + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto folder = resolveUploadDestination(
        background(), 120, 80,
        [](const UploadContext& ctx, int x, int y) { return platform::LinuxFileManager().dropFolder(ctx, x, y); },
        [&c](const UploadContext& ctx) { return platform::LinuxFileManager().chooseFolder(ctx, c.start); });
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, (d.dir() / "chosen").string());
    EXPECT_EQ(d.file("args"),
              "--file-selection\n--directory\n--title\nVormel: choose a folder for uploaded files\n"
              "--filename\n" + c.opensOn + "\n");
  }
  ::setenv("HOME", oldHome.c_str(), 1);
}

// Where no file manager selection can be read, the files to download are
// picked in a zenity chooser: several at once, none when cancelled.
TEST(SelectionQuery, LinuxChoosesFilesToDownloadWithZenity) {
  FakeDesktop d;
  fs::create_directories(d.dir() / "pick" / "folder");
  std::ofstream(d.dir() / "pick" / "a b.txt") << "a";
  std::ofstream(d.dir() / "pick" / "folder" / "c") << "cc";
  // Answers with two lines. The space in "a b.txt" shows that the output is split at line ends and
  // not at blanks.
  d.tool("zenity", "printf '%s\\n' \"$@\" > " + (d.dir() / "args").string() + "\nprintf '%s\\n%s\\n' '" +
                       (d.dir() / "pick" / "a b.txt").string() + "' '" + (d.dir() / "pick" / "folder").string() + "'");
  platform::LinuxFileManager files;
  auto picked = files.chooseFiles(background());
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(*picked, (std::vector<std::string>{(d.dir() / "pick" / "a b.txt").string(),
                                               (d.dir() / "pick" / "folder").string()}));
  // The separator argument is itself a line feed. Printed with one more line end after it, it
  // appears here as two empty lines.
  EXPECT_TRUE(d.file("args").starts_with("--file-selection\n--multiple\n--separator\n\n\n--title\n"
                                         "Vormel: choose files to download\n"))
      << d.file("args");
  auto expanded = expandSelectedPaths(*picked);
  ASSERT_TRUE(expanded) << expanded.error().message();
  // The plain file gives one entry and the folder gives one for the file inside it; the folder has
  // no entry of its own.
  ASSERT_EQ(expanded->entries.size(), 2u);
  EXPECT_EQ(expanded->entries[1].path, "folder/c");

  // Exit code 1 is the user's cancel: a successful result with an empty list. The exit code 5
  // tried afterwards is an error, so callers can tell the two apart.
  d.tool("zenity", "exit 1");
  auto cancelled = files.chooseFiles(background());
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_TRUE(cancelled->empty());
  d.tool("zenity", "exit 5");
  EXPECT_FALSE(files.chooseFiles(background()));
}

TEST(UploadDestination, CancelledOrMissingChooserGivesNoDestination) {
  struct Case {
    const char* name;
    std::string zenity;  // "" = no display at all
  } cases[] = {
      {"user cancels", "exit 1"},
      {"prints no folder", "echo relative/path"},
      {"no display", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop d;
    if (c.zenity.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      d.tool("zenity", c.zenity);
    }
    auto folder = resolveBulkUploadDestination(background(), "", [](const UploadContext& ctx) {
      return platform::LinuxFileManager().chooseFolder(ctx, {});
    });
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "upload cancelled: no valid destination folder selected");
  }
  FakeDesktop d;
  d.tool("zenity", "echo 'Gtk-WARNING: cannot open display' >&2; exit 5");
  auto broken = platform::LinuxFileManager().chooseFolder(background(), {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("upload destination selection cancelled or unavailable: "));
}

TEST(UploadDestination, EndingTheContextKillsTheChooser) {
  FakeDesktop d;
  d.tool("zenity", "echo $$ > " + (d.dir() / "pid").string() + "\nexec sleep 600");
  std::stop_source stop;
  std::jthread leaver([&] {
    while (!fs::exists(d.dir() / "pid") || d.file("pid").empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();  // the viewer left
  });
  auto folder = platform::LinuxFileManager().chooseFolder(UploadContext{stop.get_token()}, {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "upload destination selection ended: context canceled");
  EXPECT_TRUE(folder.error().is(kContextCanceled));
  pid_t pid = std::stoi(d.file("pid"));
  EXPECT_NE(::kill(pid, 0), 0) << "the chooser process is gone";
}

TEST(UploadDestination, RequestedBulkFolder) {
  FakeDesktop d;
  fs::create_directories(d.dir() / "dest");
  std::ofstream(d.dir() / "file.txt") << "x";
  // No chooser is given, so success means that the requested folder was used without asking.
  auto ok = resolveBulkUploadDestination(background(), (d.dir() / "dest").string(), nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (d.dir() / "dest").string());
  auto notDir = resolveBulkUploadDestination(background(), (d.dir() / "file.txt").string(), nullptr);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), (d.dir() / "file.txt").string() + " is not a directory");
  std::stop_source ended;
  ended.request_stop();
  // The context has ended before the call. With no folder requested and no chooser to fall back
  // on, the cancel has to be noticed before a chooser would be called.
  auto cancelled = resolveBulkUploadDestination(UploadContext{ended.get_token()}, "", nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

// A fake osascript: logs its arguments (one per line, then "--end--") and
// answers per language.
std::string fakeOsascript(const FakeDesktop& d, const std::string& jsAnswer, const std::string& asAnswer) {
  // head keeps the first 40 bytes of each argument, enough to recognise a long script by its
  // opening. A short argument keeps its own line end and echo adds another, hence the doubled line
  // feeds in the expected texts. $2 is the language, as each call begins with -l and its name.
  return "for a in \"$@\"; do printf '%s\\n' \"$a\" | head -c 40 >> " + (d.dir() / "calls").string() +
         "; echo >> " + (d.dir() / "calls").string() + "; done\necho --end-- >> " + (d.dir() / "calls").string() +
         "\ncase \"$2\" in JavaScript) " + jsAnswer + ";; AppleScript) " + asAnswer + ";; esac";
}

TEST(UploadDestinationMac, DropOnAFinderWindowUsesItsFolder) {
  FakeDesktop d;
  fs::create_directories(d.dir() / "Shown Folder");
  // The lookup takes two steps: the JavaScript call turns the drop point into window number 4242,
  // and the AppleScript call turns that number into a folder.
  d.tool("osascript", fakeOsascript(d, "echo 4242", "echo '" + (d.dir() / "Shown Folder").string() + "'"));
  // The tool is given by bare name and found through PATH, so the fake one runs on any system.
  auto folder = platform::MacFileManager("osascript").dropFolder(background(), 300, 200);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, (d.dir() / "Shown Folder").string());
  const std::string calls = d.file("calls");
  EXPECT_NE(calls.find("-l\n\nJavaScript\n\n-e\n\nObjC.import('CoreGraphics');"), std::string::npos) << calls;
  // The point follows "--" as plain arguments and is not pasted into the script text.
  EXPECT_NE(calls.find("--\n\n300\n\n200\n\n--end--"), std::string::npos) << calls;
  EXPECT_NE(calls.find("AppleScript\n\n-e\n\non run argv"), std::string::npos) << calls;
  // The number printed by the first script arrives as the argument of the second.
  EXPECT_NE(calls.find("--\n\n4242\n\n--end--"), std::string::npos) << calls;

  // No window number (another application's window): no folder, and the
  // second script never runs.
  FakeDesktop other;
  // The first script prints only an empty line. The second would print a path if it ran, so a
  // wrong call would show in the result as well as in the log.
  other.tool("osascript", fakeOsascript(other, "echo", "echo /should/not/run"));
  auto none = platform::MacFileManager("osascript").dropFolder(background(), 300, 200);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(other.file("calls").find("AppleScript"), std::string::npos);
  // Negative coordinates mean that no point is known, and the result is empty, not an error.
  EXPECT_EQ(*platform::MacFileManager("osascript").dropFolder(background(), -1, -1), "") << "no drop point";
}

TEST(UploadDestinationMac, OpenPanelScript) {
  FakeDesktop d;
  fs::create_directories(d.dir() / "picked");
  d.tool("osascript", fakeOsascript(d, "echo " + (d.dir() / "picked").string(), "exit 1"));
  auto folder = platform::MacFileManager("osascript").chooseFolder(background(), {});
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, (d.dir() / "picked").string());
  EXPECT_NE(d.file("calls").find("ObjC.import('AppKit');"), std::string::npos);
  EXPECT_NE(d.file("calls").find("--\n\n\n\n--end--"), std::string::npos) << "no start folder: " << d.file("calls");
  // A start folder that is one goes to the panel; one that is gone does not.
  for (const auto& [start, passed] : {std::pair{(d.dir() / "picked").string(), (d.dir() / "picked").string()},
                                      std::pair{(d.dir() / "gone").string(), std::string()}}) {
    fs::remove(d.dir() / "calls");
    ASSERT_TRUE(platform::MacFileManager("osascript").chooseFolder(background(), start));
    // (The fake logs the first 40 bytes of each argument.)
    const std::string logged = passed.empty() ? "--\n\n\n\n--end--" : "--\n\n" + passed.substr(0, 40);
    EXPECT_NE(d.file("calls").find(logged), std::string::npos) << start << ": " << d.file("calls");
  }
}

TEST(SelectionQuery, FinderSelectionExpandsFolders) {
  FakeDesktop d;
  auto root = d.dir() / "folder";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "empty");
  std::ofstream(root / "a.txt") << "aaa";
  std::ofstream(root / "sub" / "b.txt") << "bb";
  std::ofstream(d.dir() / "single.bin") << "1234";
  // The script's answer is a JSON array of absolute paths, here one folder and one file.
  d.tool("osascript", "echo '[\"" + root.string() + "\", \"" + (d.dir() / "single.bin").string() + "\"]'");
  platform::MacFileManager finder("osascript");
  auto sel = selectedFilesFromActiveExplorer(finder);
  ASSERT_TRUE(sel) << sel.error().message();
  // Two files from the folder and the single one; the "empty" folder adds no entry.
  ASSERT_EQ(sel->entries.size(), 3u);
  // Names start at the selected item itself, not at its parent folders, so the receiver can
  // rebuild the tree under its own destination.
  EXPECT_EQ(sel->entries[0].path, "folder/a.txt");
  EXPECT_EQ(sel->entries[0].size, 3);
  EXPECT_EQ(sel->entries[1].path, "folder/sub/b.txt");
  EXPECT_EQ(sel->entries[2].path, "single.bin");
  // Parallel to entries: paths[i] is the absolute source of entries[i].
  EXPECT_EQ(sel->paths, (std::vector<std::string>{(root / "a.txt").string(), (root / "sub" / "b.txt").string(),
                                                  (d.dir() / "single.bin").string()}));
  // The selected items as they were, not expanded and in selection order.
  EXPECT_EQ(sel->roots, (std::vector<std::string>{root.string(), (d.dir() / "single.bin").string()}));
}

TEST(SelectionQuery, LinksAreEntriesAndNeverFollowed) {
  FakeDesktop d;
  auto root = d.dir() / "folder";
  fs::create_directories(root / "b-x");
  fs::create_directories(d.dir() / "elsewhere");
  std::ofstream(root / "b-x" / "in.txt") << "1";
  // At 1000 bytes it is far larger than the file in b-x, so a followed link would stand out by its
  // size or by an extra "b/big.bin" entry.
  std::ofstream(d.dir() / "elsewhere" / "big.bin") << std::string(1000, 'z');
  fs::create_directory_symlink(d.dir() / "elsewhere", root / "b");
  fs::create_symlink(d.dir() / "elsewhere" / "big.bin", root / "a-link");
  auto sel = expandSelectedPaths({root.string()});
  ASSERT_TRUE(sel) << sel.error().message();
  // Each folder's entries in name order ("b" before "b-x"); a link is one
  // entry of its own size, whatever it points to.
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& e : sel->entries) got.emplace_back(e.path, e.size);
  // A symbolic link's own size is the length of its target text, which varies with the temporary
  // folder and so is worked out here.
  const auto linkSize = [](const fs::path& p) { return static_cast<int64_t>(fs::read_symlink(p).string().size()); };
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"folder/a-link", linkSize(root / "a-link")},
                                                               {"folder/b", linkSize(root / "b")},
                                                               {"folder/b-x/in.txt", 1}}));
  EXPECT_EQ(sel->paths, (std::vector<std::string>{(root / "a-link").string(), (root / "b").string(),
                                                  (root / "b-x" / "in.txt").string()}));
}

TEST(SelectionQuery, AnswerForEmptyFoldersHasASession) {
  FakeDesktop d;
  fs::create_directories(d.dir() / "empty" / "inner");
  auto sel = expandSelectedPaths({(d.dir() / "empty").string()});
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_TRUE(sel->entries.empty());
  auto msg = answerSelection(testing::bareHost(), *sel, nullptr);
  EXPECT_EQ(msg["type"], "drag-files");
  EXPECT_EQ(msg["files"], nlohmann::json::array());
  EXPECT_FALSE(msg.contains("paths"));
  EXPECT_EQ(msg["roots"], nlohmann::json::array({(d.dir() / "empty").string()}));
  const std::string id = msg["sessionId"];
  ASSERT_FALSE(id.empty());
  EXPECT_NE(getTransferSession(id), nullptr);
  removeTransferSession(id);

  // Nothing selected at all: no session.
  auto none = answerSelection(testing::bareHost(), SelectedFiles{}, nullptr);
  EXPECT_EQ(none, nlohmann::json({{"type", "drag-files"}, {"files", nlohmann::json::array()}, {"sessionId", ""}}));
}

// The first two cases fail in the script and the others in reading its answer. The refused
// permission is turned into advice, with the script's own error kept in brackets. "/no/such/item"
// is absolute, so it passes the path check that stops "rel/x" and fails only when it is read from
// disk.
TEST(SelectionQuery, Failures) {
  struct Case {
    const char* name;
    std::string script;
    std::string message;
  } cases[] = {
      {"no permission", "echo 'execution error: Not authorized to send Apple events to Finder. (-1743)' >&2; exit 1",
       "Allow Vormel to control Finder in System Settings > Privacy & Security > Automation. (execution error: Not "
       "authorized to send Apple events to Finder. (-1743))"},
      {"other failure", "echo 'Finder got an error' >&2; exit 1", "Cannot read Finder selection: Finder got an error"},
      {"not json", "echo 'nope'", "decode Finder selection: "},
      {"relative path", "echo '[\"rel/x\"]'", "selection is not a filesystem path: \"rel/x\""},
      {"missing item", "echo '[\"/no/such/item\"]'", "read selection: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop d;
    d.tool("osascript", c.script);
    platform::MacFileManager finder("osascript");
    auto sel = selectedFilesFromActiveExplorer(finder);
    ASSERT_FALSE(sel);
    // Only the beginning is compared, since some messages go on with details from the JSON parser
    // or the system.
    EXPECT_TRUE(sel.error().message().starts_with(c.message)) << sel.error().message();
  }
  // The Linux manager reports an error here instead of an empty selection, so a caller can tell
  // "not available" from "nothing selected" and offer chooseFiles.
  platform::LinuxFileManager files;
  auto onLinux = selectedFilesFromActiveExplorer(files);
  ASSERT_FALSE(onLinux);
  EXPECT_EQ(onLinux.error().message(), "Reading the file manager's selection is not available on this desktop");
}

}  // namespace
}  // namespace vormel::host
