#include "host/transfer/folder_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/paths.h"
#include "host/session_port.h"

namespace vormel::host {
namespace {

namespace fs = std::filesystem;

const char* kindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISLNK(st.st_mode)) return "link";
  return "other";
}

void handleFolderList(SessionPort& s, Incoming m) {
  FieldReader f(m.obj);
  std::string req, path;
  f.get("req", req);
  f.get("path", path);
  nlohmann::json out = {{"type", "folder-list"}, {"req", req}};
  auto listed = listFolder(path, kMaxFolderListEntries);
  if (!listed) {
    out["error"] = listed.error().message();
    s.writeJSON(out);
    return;
  }
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& e : listed->entries) {
    entries.push_back({{"name", e.name}, {"kind", e.kind}, {"size", e.size}, {"mtime", e.mtime}});
  }
  out["path"] = listed->path;
  out["entries"] = std::move(entries);
  out["total"] = listed->total;
  s.writeJSON(out);
}

constexpr RouteEntry kFolderRoutes[] = {
    {"folder-list", RunMode::kInline, handleFolderList},
};

}  // namespace

Result<FolderListing> listFolder(const std::string& asked, size_t limit) {
  if (asked.size() > kMaxFolderPath) return fail(fmt::format("the path is longer than {} bytes", kMaxFolderPath));
  if (asked.find('\0') != std::string::npos) return fail("the path holds a NUL byte");
  std::string path = asked;
  if (path.empty() || path == "~") {
    path = userHome();
  } else if (path.starts_with("~/")) {
    path = userHome() + path.substr(1);
  } else if (!path.starts_with("/")) {
    path = userHome() + "/" + path;
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return fail(fmt::format("cannot list {}: {}", path, ec.message()));
  FolderListing out;
  out.path = path;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("cannot list {}: {}", path, ec.message()));
    // A huge folder is counted whole but only its first entries are kept.
    if (++out.total > kMaxFolderScan) continue;
    FolderEntry e;
    e.name = it->path().filename().string();
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0) {
      e.kind = kindOf(st);
      e.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
      e.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    }
    out.entries.push_back(std::move(e));
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  if (out.entries.size() > limit) out.entries.resize(limit);
  return out;
}

std::span<const RouteEntry> folderRoutes() { return kFolderRoutes; }

}  // namespace vormel::host
