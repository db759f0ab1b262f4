#include "host/transfer/upload_dest.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/json_fields.h"
#include "host/session.h"

extern char** environ;

namespace vormel::host {
namespace {

using Clock = std::chrono::steady_clock;

// --- scripts of the macOS desktop ------------------------------------------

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
function run() {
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
  if (panel.runModal != $.NSModalResponseOK) return '';
  return ObjC.unwrap(panel.URL.path);
})JXA";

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

// --- running a helper program ----------------------------------------------

struct CommandResult {
  std::string out, err;
  int status = -1;  // exit status, -1 when killed by a signal
};

// Runs argv (searched in PATH) without a shell and collects its output; the
// process is killed when ctx ends.
Result<CommandResult> runCommand(const UploadContext& ctx, const std::vector<std::string>& argv) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return fail(posixError("pipe", errno));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return fail(posixError("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return fail(posixError("exec: " + quote(argv[0]), rc));
  }
  CommandResult res;
  bool killed = false;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (!killed && ctx.done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (&p == &fds[0] ? res.out : res.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

std::string trimSpace(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

std::string toLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The Linux folder chooser: zenity when a display is available; "" when
// cancelled or when there is no display.
Result<std::string> chooseWithZenity(const UploadContext& ctx) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    VLOG("[TRANSFER] no display for the folder chooser");
    return std::string();
  }
  auto r = runCommand(ctx, {"zenity", "--file-selection", "--directory", "--title",
                            "Vormel: choose a folder for uploaded files"});
  if (ctx.done()) return fail(Error::wrap("upload destination selection ended", ctx.err()));
  if (!r) return fail(Error::wrap("upload destination selection cancelled or unavailable", r.error()));
  if (r->status == 1) return std::string();  // the user cancelled
  if (r->status != 0) {
    return fail(Error::wrap("upload destination selection cancelled or unavailable",
                            Error(fmt::format("zenity: exit status {}", r->status))));
  }
  std::string out = std::move(r->out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Makes p absolute and checks it names a directory.
Result<std::string> checkRequestedFolder(const std::string& p) {
  if (p.empty()) return fail("destDir is required");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return fail(Error(ec.message()));
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return fail(posixError("stat " + abs.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", abs.string()));
  return abs.lexically_normal().string();
}

void sendUploadError(Session& s, const std::string& msg) {
  s.writeJSON({{"type", "error"}, {"operation", "upload"}, {"msg", msg}});
}

void dragQuery(Session& s) {
  auto sel = selectedFilesFromActiveExplorer();
  if (!sel) {
    VLOG("[download-selection] Finder query failed: {}", sel.error().message());
    s.writeJSON({{"type", "error"}, {"operation", "download-selection"}, {"msg", sel.error().message()}});
    return;
  }
  nlohmann::json msg = answerSelection(*sel, senderFor(s.shared_from_this()));
  const std::string id = msg["sessionId"].get<std::string>();
  if (!s.writeJSON(msg) && !id.empty()) removeTransferSession(id);
}

}  // namespace

DesktopPlatform hostPlatform() {
#ifdef __APPLE__
  return DesktopPlatform::MacOS;
#else
  return DesktopPlatform::kLinux;
#endif
}

UploadContext UploadContext::withTimeout(std::chrono::steady_clock::duration d) const {
  UploadContext c = *this;
  auto now = Clock::now();
  if (deadline - now > d) c.deadline = now + d;
  return c;
}

bool UploadContext::done() const { return stop.stop_requested() || Clock::now() >= deadline; }

Error UploadContext::err() const {
  if (stop.stop_requested()) return Error(kContextCanceled.name, &kContextCanceled);
  return Error(kContextDeadline.name, &kContextDeadline);
}

bool validUploadDirectory(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> resolveUploadDestination(const UploadContext& ctx, int x, int y, const LookupFolderFn& lookup,
                                             const ChooseFolderFn& choose) {
  auto found = lookup(ctx.withTimeout(kDropLookupLimit), x, y);
  if (ctx.done()) return fail(ctx.err());
  if (found && validUploadDirectory(*found)) return *found;
  VLOG("[TRANSFER] drop folder not resolved; asking for a destination");
  auto chosen = choose(ctx);
  if (!chosen) return fail(chosen.error());
  if (ctx.done()) return fail(ctx.err());
  if (validUploadDirectory(*chosen)) return *chosen;
  return fail("upload cancelled: no valid destination folder selected");
}

Result<std::string> resolveBulkUploadDestination(const UploadContext& ctx, const std::string& requested,
                                                 const ChooseFolderFn& choose) {
  if (ctx.done()) return fail(ctx.err());
  if (!requested.empty()) return checkRequestedFolder(requested);
  auto noLookup = [](const UploadContext&, int, int) -> Result<std::string> { return std::string(); };
  return resolveUploadDestination(ctx.withTimeout(kBulkDestinationLimit), -1, -1, noLookup, choose);
}

Result<std::string> runUploadAppleScript(const UploadContext& ctx, const std::string& language,
                                         const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {hostPlatform() == DesktopPlatform::kMacOs ? "/usr/bin/osascript" : "osascript",
                                   "-l", language, "-e", script, "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runCommand(ctx, argv);
  if (ctx.done()) return fail(Error::wrap("upload destination selection ended", ctx.err()));
  if (!r) return fail(Error::wrap("upload destination selection cancelled or unavailable", r.error()));
  if (r->status != 0) {
    std::string detail = trimSpace(r->err);
    return fail(Error::wrap("upload destination selection cancelled or unavailable",
                            Error(detail.empty() ? fmt::format("exit status {}", r->status) : detail)));
  }
  std::string out = std::move(r->out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Result<std::string> lookupUploadFolder(const UploadContext& ctx, int x, int y, DesktopPlatform platform) {
  if (x == -1 && y == -1) return std::string();
  if (platform != DesktopPlatform::kMacOs) return std::string();  // no file-manager windows to ask here
  auto number = runUploadAppleScript(ctx, "JavaScript", kDropWindowScript, {std::to_string(x), std::to_string(y)});
  if (!number) return fail(number.error());
  std::string n = trimSpace(*number);
  if (n.empty() || n.size() > 10 || !std::all_of(n.begin(), n.end(), ::isdigit) || std::stoull(n) > 0xffffffffull) {
    return std::string();
  }
  return runUploadAppleScript(ctx, "AppleScript", kFinderWindowFolderScript, {n});
}

Result<std::string> chooseUploadFolder(const UploadContext& ctx, DesktopPlatform platform) {
  if (platform != DesktopPlatform::kMacOs) return chooseWithZenity(ctx);
  return runUploadAppleScript(ctx, "JavaScript", kChooseFolderScript, {});
}

Result<SelectedFiles> selectedFilesFromActiveExplorer(DesktopPlatform platform) {
  if (platform != DesktopPlatform::kMacOs) {
    return fail("Reading the file manager's selection is not available on this desktop");
  }
  UploadContext ctx;
  ctx = ctx.withTimeout(kSelectionQueryLimit);
  std::vector<std::string> argv = {"/usr/bin/osascript", "-l", "JavaScript", "-e", kFinderSelectionScript};
  if (hostPlatform() != DesktopPlatform::kMacOs) argv[0] = "osascript";
  auto r = runCommand(ctx, argv);
  if (ctx.done()) return fail("Finder selection query timed out");
  if (!r || r->status != 0) {
    std::string detail = r ? trimSpace(r->err) : "";
    if (detail.empty()) detail = r ? fmt::format("exit status {}", r->status) : r.error().message();
    if (detail.find("-1743") != std::string::npos || toLower(detail).find("not authorized") != std::string::npos) {
      return fail(fmt::format(
          "Allow Vormel to control Finder in System Settings > Privacy & Security > Automation. ({})", detail));
    }
    return fail(fmt::format("Cannot read Finder selection: {}", detail));
  }
  std::vector<std::string> selected;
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
  return expandSelectedPaths(selected);
}

namespace {

// Adds every entry below dir that is not a folder, depth first, each
// folder's entries in byte-wise ascending order of their names. Links are
// entries like any other: looked at, never followed, neither into a folder
// nor for a size.
Status walkSelectedFolder(const std::string& dir, const std::string& rel, SelectedFiles& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(posixError("open " + dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(posixError("readdirent " + dir, readErr));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string abs = dir + "/" + name;
    const std::string childRel = rel + "/" + name;
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) return fail(posixError("lstat " + abs, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto w = walkSelectedFolder(abs, childRel, out); !w) return w;
      continue;
    }
    out.entries.push_back({childRel, static_cast<int64_t>(st.st_size)});
    out.paths.push_back(abs);
  }
  return {};
}

}  // namespace

Result<SelectedFiles> expandSelectedPaths(const std::vector<std::string>& selected) {
  namespace fs = std::filesystem;
  SelectedFiles out;
  for (const auto& p : selected) {
    if (p.empty() || p.front() != '/') return fail(fmt::format("selection is not a filesystem path: {}", quote(p)));
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(Error::wrap("read selection", posixError("stat " + p, errno)));
    fs::path root(p);
    if (root.has_filename() == false) root = root.parent_path();  // "/a/b/" -> "/a/b"
    out.roots.push_back(p);
    if (!S_ISDIR(st.st_mode)) {
      out.entries.push_back({root.filename().string(), static_cast<int64_t>(st.st_size)});
      out.paths.push_back(p);
      continue;
    }
    if (auto w = walkSelectedFolder(root.string(), root.filename().string(), out); !w) {
      return fail(Error::wrap("read selected folder", w.error()));
    }
  }
  return out;
}

nlohmann::json answerSelection(const SelectedFiles& sel, TransferSender control) {
  // Nothing selected: no session. Anything selected gets one, even when
  // its folders hold no file, so that the viewer learns the roots.
  if (sel.roots.empty()) return {{"type", "drag-files"}, {"files", nlohmann::json::array()}, {"sessionId", ""}};
  nlohmann::json files = nlohmann::json::array();
  for (const auto& e : sel.entries) files.push_back({{"path", e.path}, {"size", e.size}});
  auto ts = createDownloadSession(sel.entries, sel.paths, std::move(control));
  nlohmann::json msg = {{"type", "drag-files"}, {"files", files}, {"sessionId", ts->id}};
  if (!sel.paths.empty()) msg["paths"] = sel.paths;
  if (!sel.roots.empty()) msg["roots"] = sel.roots;
  return msg;
}

void beginUpload(const std::shared_ptr<Session>& s, std::vector<FileEntry> files, int x, int y) {
  bool expected = false;
  if (!s->uploadPending.compare_exchange_strong(expected, true)) {
    sendUploadError(*s, "An upload is already waiting for a destination or conflict response.");
    return;
  }
  s->featureTasks.start([s, files = std::move(files), x, y](std::stop_token stop) mutable {
    UploadContext ctx{stop, Clock::now() + kUploadNegotiationLimit};
    auto lookup = [](const UploadContext& c, int px, int py) { return lookupUploadFolder(c, px, py); };
    auto choose = [](const UploadContext& c) { return chooseUploadFolder(c); };
    auto dest = resolveUploadDestination(ctx, x, y, lookup, choose);
    if (!dest) {
      sendUploadError(*s, dest.error().message());
    } else if (!ctx.done()) {
      auto ts = createUploadSession(std::move(files), *dest, senderFor(s));
      if (!ts) {
        sendUploadError(*s, ts.error().message());
      } else {
        (*ts)->checkDuplicates(stop);
        if (ctx.done()) {
          removeTransferSession((*ts)->id);
          sendUploadError(*s, "Upload cancelled while waiting for a conflict response.");
        } else if (!s->writeJSON({{"type", "upload-ready"}, {"sessionId", (*ts)->id}, {"chunkSize", kTransferChunkSize}})) {
          removeTransferSession((*ts)->id);
        }
      }
    }
    s->uploadPending.store(false);
  });
}

bool handleUploadMessage(Session& s, const std::string& type, const nlohmann::json& msg) {
  if (type == "upload-start") {
    std::vector<FileEntry> files;
    const nlohmann::json* list = FieldReader(msg).find("files");
    if (list != nullptr && !list->is_null()) {
      if (!list->is_array()) return true;
      for (const auto& f : *list) {
        if (!f.is_object()) return true;
        FieldReader r(f);
        FileEntry e;
        r.get("path", e.path);
        r.get("size", e.size);
        if (!r.ok()) return true;
        files.push_back(std::move(e));
      }
    }
    FieldReader r(msg);
    double dropX = 0, dropY = 0;
    r.get("dropX", dropX);
    r.get("dropY", dropY);
    if (!r.ok()) return true;
    int x = -1, y = -1;
    if (dropX != 0 || dropY != 0) {
      auto geom = s.geometry();
      const CaptureGeometry zero{};
      auto p = (geom ? *geom : zero).framePixelToGlobalPoint(dropX, dropY);
      x = static_cast<int>(std::trunc(std::clamp(p.x, -2e9, 2e9)));
      y = static_cast<int>(std::trunc(std::clamp(p.y, -2e9, 2e9)));
    }
    beginUpload(s.shared_from_this(), std::move(files), x, y);
  } else if (type == "drag-query") {
    auto self = s.shared_from_this();
    s.featureTasks.start([self](std::stop_token) { dragQuery(*self); });
  } else {
    return false;
  }
  return true;
}

}  // namespace vormel::host
