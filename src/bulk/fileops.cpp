/*
 * Wraps the POSIX file calls of the bulk engine and turns errno into error values. The functions
 * that take a path resolve it on each call, while the At variants act on a leaf name inside an
 * open Dir, so they keep working on the same folder even if it is renamed. openSubdir() walks from
 * one Dir down to another without following symbolic links, and the result serves openLeafAt(),
 * renameFileAt() and the rest. errnoOf() and the checks built on it read the code back out of an
 * error.
 */
#include "bulk/fileops.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/strings.h"

#include "bulk/errors.h"

namespace vormel::bulk {

File::~File() {
  // The File owns its descriptor; a negative one means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

Status File::readFullAt(std::span<uint8_t> out, int64_t off) const {
  size_t got = 0;
  while (got < out.size()) {
    // pread() leaves the descriptor's file position alone. After a short read both buffer and
    // offset move on by got: 100 bytes wanted at 1000 with 60 read continue at 1060.
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(posixError("read", errno));
    }
    // End of file before out is full is an error, so success means the whole span was filled.
    if (n == 0) return fail("unexpected EOF");
    got += static_cast<size_t>(n);
  }
  return {};
}

Status File::writeFullAt(std::span<const uint8_t> data, int64_t off) const {
  size_t put = 0;
  while (put < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + put, data.size() - put, off + static_cast<int64_t>(put));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the failure stay in the file.
      return fail(posixError("write", errno));
    }
    put += static_cast<size_t>(n);
  }
  return {};
}

Status File::sync() const {
  if (::fsync(fd_) != 0) return fail(posixError("fsync", errno));
  return {};
}

Result<int64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(posixError("fstat", errno));
  return static_cast<int64_t>(st.st_size);
}

Status File::truncate(int64_t size) const {
  if (::ftruncate(fd_, size) != 0) return fail(posixError("truncate", errno));
  return {};
}

namespace {

// Parent directory and last element of path ("." for a bare name).
std::pair<std::string, std::string> splitLeaf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // "/a" needs its own case, since substr(0, 0) would give an empty directory name.
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Error symlinkLeaf(const std::string& leaf) { return Error::wrap(leaf, errSymlinkLeaf()); }

}  // namespace

namespace {

std::string joinShown(const std::string& dir, std::string_view leaf) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += leaf;
  return out;
}

// Opens leaf in dirFd, refusing a symbolic link; shown names it in errors.
Result<FileRef> openLeafIn(int dirFd, const std::string& leaf, int flags, mode_t perm, const std::string& shown) {
  struct stat st {};
  // Looked up first so that a link gets its own error even with O_CREAT | O_EXCL, where the open
  // would report EEXIST.
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return fail(symlinkLeaf(leaf));
  }
  // O_NOFOLLOW still refuses a link that appears between the lookup and the open.
  int fd = ::openat(dirFd, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail(symlinkLeaf(leaf));
    return fail(posixError("open " + shown, err));
  }
  return std::make_shared<File>(fd);
}

}  // namespace

Result<FileRef> openLeaf(const std::string& path, int flags, mode_t perm) {
  auto [dir, leaf] = splitLeaf(path);
  // The descriptor is only a base for the calls on the leaf, so O_PATH is enough and no read
  // permission on the folder is needed. Links in the directory part are followed; the refusal
  // covers the leaf.
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(posixError("open " + path, errno));
  auto f = openLeafIn(dfd, leaf, flags, perm, path);
  ::close(dfd);
  return f;
}

Result<FileRef> openLeafAt(const Dir& dir, const std::string& leaf, int flags, mode_t perm) {
  return openLeafIn(dir.fd->fd(), leaf, flags, perm, joinShown(dir.path, leaf));
}

Result<Dir> openDir(const std::string& path) {
  // A symbolic link as path is followed here, unlike in openSubdir(). An O_RDONLY descriptor,
  // unlike an O_PATH one, works with File::sync().
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(posixError("open " + path, errno));
  return Dir{std::make_shared<File>(fd), path};
}

Result<Dir> openSubdir(const Dir& base, std::string_view rel) {
  // Starts from a duplicate, so that the loop can close cur after each step while base keeps its
  // own descriptor. With an empty rel the duplicate itself is returned.
  int cur = ::dup(base.fd->fd());
  if (cur < 0) return fail(posixError("dup", errno));
  size_t start = 0;
  // O_NOFOLLOW checks only the last element of a path, so each segment is opened by itself: "a/b"
  // opens "a" in base, then "b" in "a". An empty segment, as in "a//b", fails with ENOENT.
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    size_t end = slash == std::string_view::npos ? rel.size() : slash;
    std::string seg(rel.substr(start, end - start));
    int next = ::openat(cur, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved before fstatat() and close() can overwrite it.
      int err = errno;
      struct stat st {};
      // With O_DIRECTORY a link may be reported as ENOTDIR instead of ELOOP, so a second lookup
      // settles whether it was one.
      bool link = err == ELOOP || (::fstatat(cur, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
      ::close(cur);
      // The error names the path up to the failing segment: "a/b" when "b" fails in "a/b/c".
      std::string upTo(rel.substr(0, end));
      if (link) return fail(Error::wrap(fmt::format("folder {}", quote(upTo)), errSymlinkLeaf()));
      return fail(posixError("open " + joinShown(base.path, upTo), err));
    }
    ::close(cur);
    cur = next;
    start = end + 1;
  }
  return Dir{std::make_shared<File>(cur), rel.empty() ? base.path : joinShown(base.path, rel)};
}

Status preallocate(const File& f, int64_t size) {
  // fallocate() rejects a length of 0, so an empty file goes straight to truncate().
  if (size > 0) {
    int rc;
    do {
      rc = ::fallocate(f.fd(), 0, 0, size);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(posixError("fallocate", errno));
  }
  // fallocate() never shrinks a file; this cuts a longer existing one to exactly size.
  return f.truncate(size);
}

Result<int64_t> freeSpace(const std::string& dir) {
  struct statvfs sv {};
  if (::statvfs(dir.c_str(), &sv) != 0) return fail(posixError("statvfs " + dir, errno));
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes.
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

int errnoOf(const Error& err) {
  const Error* e = err.find(kPosixError);
  // 0 stands for an error without a POSIX code and matches none of the checks below.
  return e != nullptr ? e->code() : 0;
}

bool isDiskFull(const Error& err) {
  int e = errnoOf(err);
  // An exhausted quota counts as a full disk, although the device may still have room.
  return e == ENOSPC || e == EDQUOT;
}

bool isNotExist(const Error& err) { return errnoOf(err) == ENOENT; }

Result<std::optional<struct stat>> lookNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence is an empty optional, not an error. A missing parent folder also gives ENOENT and
    // looks the same to the caller.
    if (errno == ENOENT) return std::optional<struct stat>{};
    return fail(posixError("lstat " + path, errno));
  }
  return std::optional<struct stat>(st);
}

Result<std::optional<struct stat>> lookNoFollowAt(const Dir& dir, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(dir.fd->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>{};
    return fail(posixError("lstat " + joinShown(dir.path, leaf), errno));
  }
  return std::optional<struct stat>(st);
}

Status setTimesAt(const Dir& dir, const std::string& leaf, int64_t mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(mtime);
  ts[0].tv_nsec = 0;
  // Access and modification time both become mtime, in whole seconds.
  ts[1] = ts[0];
  if (::utimensat(dir.fd->fd(), leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(posixError("chtimes " + joinShown(dir.path, leaf), errno));
  }
  return {};
}

Status removeFileAt(const Dir& dir, const std::string& leaf) {
  // Without AT_REMOVEDIR this fails on a directory; a symbolic link is removed itself, not its
  // target.
  if (::unlinkat(dir.fd->fd(), leaf.c_str(), 0) != 0) return fail(posixError("remove " + joinShown(dir.path, leaf), errno));
  return {};
}

Status renameFileAt(const Dir& dir, const std::string& from, const std::string& to) {
  // Both names resolve in the same open folder, and an existing file at to is replaced in one
  // step.
  if (::renameat(dir.fd->fd(), from.c_str(), dir.fd->fd(), to.c_str()) != 0) {
    return fail(posixError("rename " + joinShown(dir.path, from) + " " + joinShown(dir.path, to), errno));
  }
  return {};
}

Status setTimes(const std::string& path, int64_t mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(mtime);
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself, not those of its target.
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(posixError("chtimes " + path, errno));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(posixError("remove " + path, errno));
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  // rename() cannot move between file systems; that fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(posixError("rename " + from + " " + to, errno));
  return {};
}

}  // namespace vormel::bulk
