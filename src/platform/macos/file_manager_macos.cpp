#include "platform/macos/file_manager_macos.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/subprocess.h"

namespace vormel::platform {
namespace {

// Prints the window number of the Finder window at (x, y), if that is what
// lies frontmost there.
constexpr const char* kDropWindowScript = R"JXA(ObjC.import('CoreGraphics');
function run(argv) {
  var x = parseFloat(argv[0]), y = parseFloat(argv[1]);
  var list = ObjC.castRefToObject($.CGWindowListCopyWindowInfo(17, 0));
  for (var i = 0; i < list.count; i++) {
    var w = list.objectAtIndex(i);
    var b = w.objectForKey('kCGWindowBounds');
    if (!b || b.isNil()) continue;
    var a = w.objectForKey('kCGWindowAlpha');
    if (a && !a.isNil() && a.doubleValue === 0) continue;
    var bx = b.objectForKey('X').doubleValue, by = b.objectForKey('Y').doubleValue;
    var bw = b.objectForKey('Width').doubleValue, bh = b.objectForKey('Height').doubleValue;
    if (x >= bx && x < bx + bw && y >= by && y < by + bh) {
      var owner = ObjC.unwrap(w.objectForKey('kCGWindowOwnerName'));
      var layer = w.objectForKey('kCGWindowLayer').intValue;
      if (owner === 'Finder' && layer === 0) return String(w.objectForKey('kCGWindowNumber').intValue);
      return '';
    }
  }
  return '';
})JXA";

// Prints the folder a Finder window shows.
constexpr const char* kFinderWindowFolderScript = R"AS(on run argv
	set wid to (item 1 of argv) as integer
	tell application "Finder"
		try
			set t to target of (window id wid)
			if class of t is not in {folder, disk} then return ""
			return POSIX path of (t as alias)
		on error
			return ""
		end try
	end tell
end run)AS";

constexpr const char* kChooseFolderScript = R"JXA(ObjC.import('AppKit');
function run(argv) {
  var app = $.NSApplication.sharedApplication;
  app.setActivationPolicy(1);
  app.activateIgnoringOtherApps(true);
  var panel = $.NSOpenPanel.openPanel;
  panel.canChooseFiles = false;
  panel.canChooseDirectories = true;
  panel.allowsMultipleSelection = false;
  panel.canCreateDirectories = true;
  panel.title = 'Vormel';
  panel.message = 'Choose a folder for uploaded files';
  if (argv.length > 0 && argv[0] !== '') panel.directoryURL = $.NSURL.fileURLWithPathIsDirectory(argv[0], true);
  if (panel.runModal != $.NSModalResponseOK) return '';
  return ObjC.unwrap(panel.URL.path);
})JXA";

// The paths are printed as JSON because a file name may itself hold a line feed, which would break
// a list with one path per line. An item without a file URL throws, so the whole query fails and
// no partial selection is returned. With nothing selected it prints [].
constexpr const char* kFinderSelectionScript = R"JXA(ObjC.import('Foundation');
function run() {
  var sel = Application('Finder').selection();
  var out = [];
  for (var i = 0; i < sel.length; i++) {
    var u = $.NSURL.URLWithString(sel[i].url());
    if (!u || u.isNil() || !u.isFileURL) throw new Error('Selection is not a filesystem item');
    out.push(ObjC.unwrap(u.path));
  }
  return JSON.stringify(out);
})JXA";

// The second search runs backwards, and base() turns its result into the position just after the
// last character kept: "  ab \n" becomes "ab". A string of nothing but white space is already
// empty after the first erase.
std::string trimSpace(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string toLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<std::string> MacFileManager::runScript(const host::UploadContext& ctx, const std::string& language,
                                              const std::string& script, const std::vector<std::string>& args) {
  // The "--" ends osascript's options, so a negative coordinate such as -20, from a display left
  // of the main one, reaches the script as an argument.
  std::vector<std::string> argv = {osascript_, "-l", language, "-e", script, "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runCommand(argv, [&ctx] { return ctx.done(); });
  // The context is tested before the result, so a run cut short by cancellation or a deadline is
  // reported with the context's own reason and not as a script failure.
  if (ctx.done()) return fail(Error::wrap("upload destination selection ended", ctx.err()));
  if (!r) return fail(Error::wrap("upload destination selection cancelled or unavailable", r.error()));
  if (r->status != 0) {
    std::string detail = trimSpace(r->err);
    return fail(Error::wrap("upload destination selection cancelled or unavailable",
                            Error(detail.empty() ? fmt::format("exit status {}", r->status) : detail)));
  }
  std::string out = std::move(r->out);
  // Just one line feed goes, the one osascript adds after the result. Trimming more would damage a
  // folder whose name ends in white space: "/tmp/a \n" must stay "/tmp/a ".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Result<std::string> MacFileManager::dropFolder(const host::UploadContext& ctx, int x, int y) {
  // The pair -1, -1 stands for no drop point and is answered without starting a script. A single
  // -1 is an ordinary coordinate.
  if (x == -1 && y == -1) return std::string();
  // The frontmost window containing the point decides: if it is not a Finder window the script
  // prints nothing, even when one lies beneath. The right and bottom edges are outside, so a
  // window at X 100 of width 50 covers 100 up to but not including 150.
  auto number = runScript(ctx, "JavaScript", kDropWindowScript, {std::to_string(x), std::to_string(y)});
  if (!number) return fail(number.error());
  std::string n = trimSpace(*number);
  // The length test comes before stoull so that the conversion cannot overflow and throw. Ten
  // digits can still exceed 32 bits, hence the last test: 4294967295 passes and 4294967296 gives
  // no folder.
  if (n.empty() || n.size() > 10 || !std::all_of(n.begin(), n.end(), ::isdigit) || std::stoull(n) > 0xffffffffull) {
    return std::string();
  }
  return runScript(ctx, "AppleScript", kFinderWindowFolderScript, {n});
}

Result<std::string> MacFileManager::chooseFolder(const host::UploadContext& ctx, const std::string& startFolder) {
  // The panel opens on startFolder when it names a folder; otherwise where
  // it opened last.
  std::error_code ec;
  const bool usable = startFolder.starts_with('/') && std::filesystem::is_directory(startFolder, ec);
  return runScript(ctx, "JavaScript", kChooseFolderScript, {usable ? startFolder : std::string()});
}

Result<std::vector<std::string>> MacFileManager::selectedPaths() {
  host::UploadContext ctx;
  ctx = ctx.withTimeout(host::kSelectionQueryLimit);
  auto r = runCommand({osascript_, "-l", "JavaScript", "-e", kFinderSelectionScript}, [&ctx] { return ctx.done(); });
  if (ctx.done()) return fail("Finder selection query timed out");
  if (!r || r->status != 0) {
    std::string detail = r ? trimSpace(r->err) : "";
    if (detail.empty()) detail = r ? fmt::format("exit status {}", r->status) : r.error().message();
    // Either the error number or the phrase is enough to recognise a refused Automation
    // permission, which the user can grant in the settings named below.
    if (detail.find("-1743") != std::string::npos || toLower(detail).find("not authorized") != std::string::npos) {
      return fail(fmt::format(
          "Allow Vormel to control Finder in System Settings > Privacy & Security > Automation. ({})", detail));
    }
    return fail(fmt::format("Cannot read Finder selection: {}", detail));
  }
  std::vector<std::string> selected;
  // parse throws on malformed output; the handler turns that into an ordinary error, so no
  // exception of the JSON library leaves this method.
  try {
    auto j = nlohmann::json::parse(r->out);
    if (!j.is_array()) return fail("decode Finder selection: not an array of strings");
    for (const auto& v : j) {
      if (!v.is_string()) return fail("decode Finder selection: not an array of strings");
      selected.push_back(v.get<std::string>());
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("decode Finder selection: {}", e.what()));
  }
  return selected;
}

}  // namespace vormel::platform
