#include "host/transfer/upload_dest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/json_fields.h"
#include "host/context.h"
#include "host/desktop.h"
#include "host/router.h"
#include "host/session_port.h"

namespace vormel::host {
namespace {

using Clock = std::chrono::steady_clock;

// Makes p absolute and checks it names a directory.
Result<std::string> checkRequestedFolder(const std::string& p) {
  if (p.empty()) return fail("destDir is required");
  std::error_code ec;
  // A relative path is taken against the process's working directory, so "in" under "/srv" becomes
  // "/srv/in".
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return fail(Error(ec.message()));
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return fail(posixError("stat " + abs.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", abs.string()));
  return abs.lexically_normal().string();
}

void sendUploadError(SessionPort& s, const std::string& msg) {
  s.writeJSON({{"type", "error"}, {"operation", "upload"}, {"msg", msg}});
}

void dragQuery(SessionPort& s, std::stop_token stop) {
  auto manager = s.host().desktop.fileManager;
  auto sel = selectedFilesFromActiveExplorer(*manager);
  if (!sel) {
    // No selection to read on this desktop: the user picks the files in a
    // chooser on the host's screen, as for an upload's folder.
    UploadContext ctx{stop, Clock::now() + kUploadNegotiationLimit};
    if (auto picked = manager->chooseFiles(ctx)) {
      sel = picked->empty() ? Result<SelectedFiles>(SelectedFiles{}) : expandSelectedPaths(*picked);
    } else {
      VLOG("[download-selection] no file chooser: {}", picked.error().message());
    }
  }
  if (!sel) {
    VLOG("[download-selection] Finder query failed: {}", sel.error().message());
    s.writeJSON({{"type", "error"}, {"operation", "download-selection"}, {"msg", sel.error().message()}});
    return;
  }
  nlohmann::json msg = answerSelection(s.host(), *sel, senderFor(s.self()));
  const std::string id = msg["sessionId"].get<std::string>();
  if (!s.writeJSON(msg) && !id.empty()) removeTransferSession(id);
}

}  // namespace

// Only ever shortens the deadline: with 60 s left and d of 10 s the copy ends in 10 s, with 5 s
// left it keeps the 5. The stop token is carried over.
UploadContext UploadContext::withTimeout(std::chrono::steady_clock::duration d) const {
  UploadContext c = *this;
  auto now = Clock::now();
  if (deadline - now > d) c.deadline = now + d;
  return c;
}

bool UploadContext::done() const { return stop.stop_requested() || Clock::now() >= deadline; }

// Meaningful once done() is true: without a stop request it reports the deadline, passed or not. A
// stop wins when both apply.
Error UploadContext::err() const {
  if (stop.stop_requested()) return Error(kContextCanceled.name, &kContextCanceled);
  return Error(kContextDeadline.name, &kContextDeadline);
}

// stat follows links, so a link to a folder is accepted.
bool validUploadDirectory(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> resolveUploadDestination(const UploadContext& ctx, int x, int y, const LookupFolderFn& lookup,
                                             const ChooseFolderFn& choose) {
  auto found = lookup(ctx.withTimeout(kDropLookupLimit), x, y);
  // Tests the caller's context, not the shortened one: a lookup that used up its own limit still
  // falls through to the chooser, as does one that failed or gave an unusable folder.
  if (ctx.done()) return fail(ctx.err());
  if (found && validUploadDirectory(*found)) return *found;
  VLOG("[TRANSFER] drop folder not resolved; asking for a destination");
  auto chosen = choose(ctx);
  if (!chosen) return fail(chosen.error());
  // A folder chosen after the stop or deadline is discarded.
  if (ctx.done()) return fail(ctx.err());
  if (validUploadDirectory(*chosen)) return *chosen;
  return fail("upload cancelled: no valid destination folder selected");
}

Result<std::string> resolveBulkUploadDestination(const UploadContext& ctx, const std::string& requested,
                                                 const ChooseFolderFn& choose) {
  if (ctx.done()) return fail(ctx.err());
  if (!requested.empty()) return checkRequestedFolder(requested);
  // The empty path fails validUploadDirectory, which leads straight to the chooser; the -1
  // coordinates go unused.
  auto noLookup = [](const UploadContext&, int, int) -> Result<std::string> { return std::string(); };
  return resolveUploadDestination(ctx.withTimeout(kBulkDestinationLimit), -1, -1, noLookup, choose);
}

Result<SelectedFiles> selectedFilesFromActiveExplorer(FileManager& files) {
  auto selected = files.selectedPaths();
  if (!selected) return fail(selected.error());
  return expandSelectedPaths(*selected);
}

namespace {

// Adds every entry below dir that is not a folder, depth first, each
// folder's entries in byte-wise ascending order of their names. Links are
// entries like any other: looked at, never followed, neither into a folder
// nor for a size.
Status walkSelectedFolder(const std::string& dir, const std::string& rel, SelectedFiles& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(posixError("open " + dir, errno));
  // Names are gathered first so that the folder is closed before the recursion; open descriptors
  // then don't add up with depth.
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be 0 before each call.
    errno = 0;
  }
  // Saved before closedir can overwrite it.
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
    // entries and paths grow together, so index i means the same file in both. Selecting "/a/b"
    // with a file "sub/x" gives entry "b/sub/x" and path "/a/b/sub/x".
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
    // Unlike entries inside a folder, a selected item that is itself a link is followed, for both
    // its type and its size.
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

nlohmann::json answerSelection(const HostContext& host, const SelectedFiles& sel, TransferSender control) {
  // Nothing selected: no session. Anything selected gets one, even when
  // its folders hold no file, so that the viewer learns the roots.
  if (sel.roots.empty()) return {{"type", "drag-files"}, {"files", nlohmann::json::array()}, {"sessionId", ""}};
  nlohmann::json files = nlohmann::json::array();
  for (const auto& e : sel.entries) files.push_back({{"path", e.path}, {"size", e.size}});
  auto ts = createDownloadSession(host, sel.entries, sel.paths, std::move(control));
  nlohmann::json msg = {{"type", "drag-files"}, {"files", files}, {"sessionId", ts->id}};
  if (!sel.paths.empty()) msg["paths"] = sel.paths;
  if (!sel.roots.empty()) msg["roots"] = sel.roots;
  return msg;
}

ChooseFolderFn uploadChooser(SessionPort& s) {
  return [&s](const UploadContext& c) -> Result<std::string> {
    // A viewer on a phone may not see the host's screen: it is told that the
    // chooser waits there.
    s.writeJSON({{"type", "upload-chooser"}});
    std::string start = s.host().settings.lastUploadFolder();
    if (!validUploadDirectory(start)) start.clear();
    return s.host().desktop.fileManager->chooseFolder(c, start);
  };
}

void rememberUploadFolder(const Settings& settings, const std::string& folder) {
  // Only the worker's own settings file: a default one would be made in
  // whatever folder the process runs in.
  if (!settings.named() || settings.lastUploadFolder() == folder) return;
  if (auto st = settings.write("transfer", "last_upload_folder", folder); !st) {
    VLOG("[TRANSFER] cannot remember the upload folder: {}", st.error().message());
  }
}

void beginUpload(const std::shared_ptr<SessionPort>& s, std::vector<FileEntry> files, int x, int y) {
  bool expected = false;
  if (!s->state<UploadState>().uploadPending.compare_exchange_strong(expected, true)) {
    sendUploadError(*s, "An upload is already waiting for a destination or conflict response.");
    return;
  }
  s->tasks().start([s, files = std::move(files), x, y](std::stop_token stop) mutable {
    UploadContext ctx{stop, Clock::now() + kUploadNegotiationLimit};
    auto manager = s->host().desktop.fileManager;
    auto lookup = [manager](const UploadContext& c, int px, int py) { return manager->dropFolder(c, px, py); };
    auto dest = resolveUploadDestination(ctx, x, y, lookup, uploadChooser(*s));
    if (!dest) {
      sendUploadError(*s, dest.error().message());
    } else if (!ctx.done()) {
      rememberUploadFolder(s->host().settings, *dest);
      auto ts = createUploadSession(s->host(), std::move(files), *dest, senderFor(s));
      if (!ts) {
        sendUploadError(*s, ts.error().message());
      } else {
        (*ts)->checkDuplicates(stop);
        if (ctx.done()) {
          removeTransferSession((*ts)->id);
          sendUploadError(*s, "Upload cancelled while waiting for a conflict response.");
        } else if (!s->writeJSON({{"type", "upload-ready"},
                                  {"sessionId", (*ts)->id},
                                  {"chunkSize", kTransferChunkSize},
                                  {"destDir", *dest}})) {
          removeTransferSession((*ts)->id);
        }
      }
    }
    s->state<UploadState>().uploadPending.store(false);
  });
}

namespace {

void startUpload(SessionPort& s, const nlohmann::json& msg) {
  std::vector<FileEntry> files;
  const nlohmann::json* list = FieldReader(msg).find("files");
  if (list != nullptr && !list->is_null()) {
    if (!list->is_array()) return;
    for (const auto& f : *list) {
      if (!f.is_object()) return;
      FieldReader r(f);
      FileEntry e;
      r.get("path", e.path);
      r.get("size", e.size);
      if (!r.ok()) return;
      files.push_back(std::move(e));
    }
  }
  FieldReader r(msg);
  double dropX = 0, dropY = 0;
  r.get("dropX", dropX);
  r.get("dropY", dropY);
  if (!r.ok()) return;
  int x = -1, y = -1;
  if (dropX != 0 || dropY != 0) {
    auto geom = s.geometry();
    const CaptureGeometry zero{};
    auto p = (geom ? *geom : zero).framePixelToGlobalPoint(dropX, dropY);
    x = static_cast<int>(std::trunc(std::clamp(p.x, -2e9, 2e9)));
    y = static_cast<int>(std::trunc(std::clamp(p.y, -2e9, 2e9)));
  }
  beginUpload(s.self(), std::move(files), x, y);
}

// Both ask the desktop (a folder from the local user, the file manager's
// selection): tasks.
constexpr RouteEntry kUploadRoutes[] = {
    {"upload-start", RunMode::kTask, [](SessionPort& s, Incoming m) { startUpload(s, m.obj); }},
    {"drag-query", RunMode::kTask,
     [](SessionPort& s, Incoming) {
       s.tasks().start([self = s.self()](std::stop_token stop) { dragQuery(*self, stop); });
     }},
};

}  // namespace

std::span<const RouteEntry> uploadRoutes() { return kUploadRoutes; }

}  // namespace vormel::host
