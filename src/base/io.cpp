/*
 * Pushes whole buffers through write(2) and swaps complete files into place. The string_view
 * overloads reinterpret characters as bytes and forward to the span versions. In atomicReplace the
 * new content is built under a temporary name, and each step has to succeed before the next: mode,
 * data, sync, close, rename.
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/paths.h"

namespace vormel {

Status writeAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(posixError("write", errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status writeAll(int fd, std::string_view data) {
  return writeAll(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Status atomicReplace(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  // mkostemp overwrites the six X's in place, so tmp then holds the real name that the later steps
  // and messages use.
  std::string tmp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return fail(posixError("create temporary file for " + path, errno));
  auto abandon = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd.get(), mode) != 0) return abandon(posixError("chmod " + tmp, errno));
  if (auto s = writeAll(fd.get(), data); !s) return abandon(Error::wrap(tmp, s.error()));
  // Syncing before the rename keeps a crash from leaving path pointing at a file whose data never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return abandon(posixError("sync " + tmp, errno));
  if (fd.close() != 0) return abandon(posixError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(posixError("rename " + tmp + " " + path, errno));
  // Make the rename itself durable; the new file is complete either way.
  UniqueFd dir(::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

Status atomicReplace(const std::string& path, std::string_view data, mode_t mode) {
  return atomicReplace(path, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), mode);
}

}  // namespace vormel
