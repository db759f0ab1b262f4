// The few file-system operations the receiver needs, in forms that never
// follow a symbolic link in the last path element: opening, reserving space,
// free space, timestamps, and the classification of write errors.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vormel::bulk {

// An open file descriptor, closed when the last reference goes. Shared so
// that a handle evicted from a cache while another thread still reads or
// writes through it stays valid until that thread is done. The positional
// operations are safe from several threads at once.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  // Reads exactly out.size() bytes at off; a file that ends earlier is the
  // error "unexpected EOF".
  Status readFullAt(std::span<uint8_t> out, int64_t off) const;
  Status writeFullAt(std::span<const uint8_t> data, int64_t off) const;
  Status sync() const;
  Result<int64_t> size() const;
  Status truncate(int64_t size) const;

 private:
  int fd_;
};
using FileRef = std::shared_ptr<File>;

// An open directory that *At operations work relative to. The path is for
// error texts only: once open, the directory is never reached by name, so
// renaming it or swapping one of its ancestors for a link changes nothing.
struct Dir {
  FileRef fd;
  std::string path;
};

// Opens the directory path, following links (the destination as chosen).
Result<Dir> openDir(const std::string& path);
// Opens rel (a clean relative path, "" for base itself) below base one
// element at a time, never following a symbolic link: a link in the way
// fails with "folder \"<rel up to it>\": bulk: destination path is a symlink"
// (kErrSymlinkLeaf), a missing element with ENOENT.
Result<Dir> openSubdir(const Dir& base, std::string_view rel);

// Opens path with flags (O_CREAT etc.) and permissions, relative to a handle
// of its parent directory, refusing a symbolic link as the last element: an
// existing link fails with "<name>: bulk: destination path is a symlink"
// (kErrSymlinkLeaf), and O_NOFOLLOW catches a link created in between.
Result<FileRef> openLeaf(const std::string& path, int flags, mode_t perm);
// openLeaf of the entry leaf of dir.
Result<FileRef> openLeafAt(const Dir& dir, const std::string& leaf, int flags, mode_t perm);

// Reserves size bytes for the file (fallocate), then sets its length.
Status preallocate(const File& f, int64_t size);

// Bytes available to unprivileged users in the file system holding dir.
Result<int64_t> freeSpace(const std::string& dir);

// The errno behind err (through any wrapping), 0 when none.
int errnoOf(const Error& err);
// ENOSPC or EDQUOT behind err.
bool isDiskFull(const Error& err);
bool isNotExist(const Error& err);

// lstat: nullopt when nothing is there, an error for any other failure.
Result<std::optional<struct stat>> lookNoFollow(const std::string& path);

Result<std::optional<struct stat>> lookNoFollowAt(const Dir& dir, const std::string& leaf);

// Sets access and modification times of path (not following a final link)
// to mtime, whole seconds since 1970.
Status setTimes(const std::string& path, int64_t mtime);
Status setTimesAt(const Dir& dir, const std::string& leaf, int64_t mtime);

// unlink; a missing file is an error that isNotExist recognises.
Status removeFile(const std::string& path);
Status removeFileAt(const Dir& dir, const std::string& leaf);
Status renameFile(const std::string& from, const std::string& to);
// Renames within one directory, replacing the target.
Status renameFileAt(const Dir& dir, const std::string& from, const std::string& to);

}  // namespace vormel::bulk
