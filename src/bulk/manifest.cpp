/*
 * Builds the manifest of folders and files by walking the selected paths, cuts it into pages, and
 * maps manifest paths back to places on disk. walk runs one Walker over the roots: walkRoot
 * handles a selected item and walkDir descends recursively, both adding to the same WalkResult. A
 * folder's entry precedes those of its contents, and an entry that cannot be read is recorded
 * while the walk goes on. The selection helpers rely on the first element of a manifest path being
 * the root's name, which selectionRoots keeps unique.
 */
#include "bulk/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "bulk/frame.h"

namespace vormel::bulk {

// --- paging -----------------------------------------------------------------

std::vector<ManifestPage> Manifest::pages(int pageSize) const {
  if (pageSize <= 0) pageSize = kPageSize;
  std::vector<ManifestPage> pages;
  ManifestPage cur;
  int count = 0;
  // Folders and files share one count, so a page can hold the last folders and the first files.
  // The next page number is taken before cur is moved away.
  auto countOne = [&] {
    if (++count == pageSize) {
      int next = cur.page + 1;
      pages.push_back(std::move(cur));
      cur = ManifestPage{};
      cur.page = next;
      count = 0;
    }
  };
  for (const DirEntry& d : dirs) {
    cur.dirs.push_back(d);
    countOne();
  }
  for (const FileEntry& f : files) {
    cur.files.push_back(f);
    countOne();
  }
  // A page that filled exactly was already pushed, so no empty one follows: with pageSize 2, three
  // folders and one file give two pages. An empty manifest still yields one page, which back()
  // below needs.
  if (count > 0 || pages.empty()) pages.push_back(std::move(cur));
  pages.back().last = true;
  return pages;
}

// --- walk -------------------------------------------------------------------

namespace {

struct Walker {
  const WalkProgress& onProgress;
  WalkResult out;
  int64_t bytes = 0;

  void progress() {
    if (onProgress) {
      onProgress(static_cast<int64_t>(out.manifest.dirs.size()), static_cast<int64_t>(out.manifest.files.size()),
                 bytes);
    }
  }

  void addError(std::string path, const Error& e) { out.errors.push_back({std::move(path), e.message()}); }

  void addFile(std::string rel, const struct stat& st) {
    // A file's index is its position in the list, so numbering continues across roots. The mask
    // drops the file type and the set-uid, set-gid and sticky bits.
    out.manifest.files.push_back({static_cast<uint32_t>(out.manifest.files.size()), std::move(rel), st.st_size,
                                  st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mode & 0777)});
    bytes += st.st_size;
  }

  // dirFd is an open directory (this function takes ownership); rel is its
  // manifest path and abs its path for error texts. Its own entry has been
  // added already. Children are opened relative to dirFd with O_NOFOLLOW, so
  // a component swapped for a link during the walk is not followed.
  void walkDir(int dirFd, const std::string& rel, const std::string& abs) {
    // On success the stream owns dirFd and closedir releases it; only the failure path closes the
    // descriptor directly.
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
      addError(rel, posixError("open " + abs, errno));
      close(dirFd);
      return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call. After a failure the names read so far are still walked.
    errno = 0;
    while (struct dirent* ent = readdir(dir)) {
      std::string_view n = ent->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    if (errno != 0) addError(rel, posixError("readdirent " + abs, errno));
    std::sort(names.begin(), names.end());  // byte-wise: std::string compares as unsigned char
    for (const std::string& name : names) {
      std::string childRel = rel + "/" + name;
      std::string childAbs = abs + "/" + name;
      struct stat st {};
      if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        addError(childRel, posixError("lstat " + childAbs, errno));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        out.skipped.push_back({childRel, "symbolic link (links are not followed)"});
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // Added before the open, so a folder that cannot be opened stays in the manifest without
        // contents, next to its error.
        out.manifest.dirs.push_back({childRel, st.st_mtim.tv_sec});
        progress();
        int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          addError(childRel, posixError("open " + childAbs, errno));
          continue;
        }
        // The parent's stream stays open during the recursion because later children are looked up
        // through it; a walk therefore holds one descriptor per level of depth.
        walkDir(fd, childRel, childAbs);
      } else if (S_ISREG(st.st_mode)) {
        addFile(childRel, st);
      } else {
        // Reading a pipe or device would block or never end.
        out.skipped.push_back({childRel, "not a regular file (pipe, socket or device)"});
      }
    }
    closedir(dir);
  }

  void walkRoot(const std::string& root) {
    // Without its trailing slashes, so that lstat looks at a link itself
    // instead of following it.
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      addError(root, posixError("lstat " + root, errno));
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      out.errors.push_back({root, "symlink skipped"});
      return;
    }
    std::string name = baseName(root);
    if (S_ISDIR(st.st_mode)) {
      out.manifest.dirs.push_back({name, st.st_mtim.tv_sec});
      progress();
      int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        addError(name, posixError("open " + path, errno));
      } else {
        // For "/" the prefix is empty, so that a child's error text reads "/etc" and not "//etc".
        walkDir(fd, name, path == "/" ? "" : path);
      }
      progress();
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      // A selected pipe or device would block or never end on reading.
      out.errors.push_back({root, "not a regular file"});
      return;
    }
    addFile(name, st);
    progress();
  }
};

}  // namespace

// Mode 0 falls back to 0644. Otherwise owner read and write are added to the permission bits: 0444
// becomes 0644, and 0755 stays as it is.
uint32_t receivedFileMode(const FileEntry& f) { return f.mode == 0 ? 0644 : (f.mode & 0777) | 0600; }

WalkResult walk(const std::vector<std::string>& roots, const WalkProgress& onProgress) {
  Walker w{onProgress, {}, 0};
  for (const std::string& root : roots) w.walkRoot(root);
  // out is a member, not a local variable, so without std::move the whole manifest would be
  // copied.
  return std::move(w.out);
}

// --- selections -------------------------------------------------------------

Result<SelectionRoots> selectionRoots(const std::vector<std::string>& selection) {
  namespace fs = std::filesystem;
  if (selection.empty()) return fail("selection is required");
  SelectionRoots roots;
  for (const auto& item : selection) {
    std::error_code ec;
    fs::path abs = fs::absolute(item, ec);
    if (ec) return fail(fmt::format("{}: {}", item, ec.message()));
    // Purely textual: "a/x/../b" becomes "a/b" without looking at the disk, even when x is a link.
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs.has_parent_path()) abs = abs.parent_path();  // "dir/"
    struct stat st{};
    // lstat accepts a link whose target is gone; walk later reports the link itself as an error.
    if (::lstat(abs.c_str(), &st) != 0) return fail(fmt::format("lstat {}: {}", abs.string(), std::strerror(errno)));
    const std::string name = abs.filename().string();
    // "/" has no file name even after the step above, so it ends here.
    if (name.empty()) return fail(fmt::format("{}: cannot send the root folder", abs.string()));
    // The name is the key that resolveUnder looks up, so "/a/docs" and "/b/docs" cannot be told
    // apart in one selection.
    if (roots.contains(name)) return fail(fmt::format("two selected items are both named {}", quote(name)));
    roots.emplace(name, abs.parent_path().string());
  }
  return roots;
}

std::vector<std::string> rootPaths(const SelectionRoots& roots) {
  std::vector<std::string> paths;
  for (const auto& [name, parent] : roots) paths.push_back((std::filesystem::path(parent) / name).string());
  // Sorting makes the result depend on the paths alone, not on how roots iterates; walk numbers
  // files in the order of the roots it is given.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string resolveUnder(const SelectionRoots& roots, const FileEntry& f) {
  // With "docs" mapped to "/srv", "docs/a.txt" resolves to "/srv/docs/a.txt". A single selected
  // file has no slash, so its whole path is the key; an unknown root gives an empty string.
  auto it = roots.find(f.path.substr(0, f.path.find('/')));
  if (it == roots.end()) return {};
  return (std::filesystem::path(it->second) / f.path).string();
}

}  // namespace vormel::bulk
