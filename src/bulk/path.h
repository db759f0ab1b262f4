// Safety of manifest paths on the receiving side: the lexical checks every
// path passes before it touches the disk, case collisions, and the creation
// of destination directories that never leaves the destination folder, even
// through symbolic links already on the disk.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vormel::bulk {

// The cleaned form of a manifest path ("a/./b" -> "a/b"), or an error
// wrapping kErrBadPath: "bulk: bad path: \"<p>\"". Refuses empty paths, NUL,
// backslashes, absolute paths, a trailing "/", drive letters, empty and ".."
// segments, the characters < > : " | ? *, segments ending in "." or a space,
// control bytes and reserved device names (CON, AUX.txt, lpt1.tar.gz).
Result<std::string> sanitizePath(std::string_view p);

// For every path equal to an earlier one after Unicode simple lower-casing,
// its position mapped to an error wrapping kErrBadPath:
// "bulk: bad path: \"<p>\" collides with entry <j> after case folding".
// The first occurrence is never refused.
std::map<size_t, Error> checkCollisions(const std::vector<std::string>& paths);

// destDir with every symbolic link resolved, followed by "/"; destDir and
// "/" when it cannot be resolved.
std::string destinationPrefix(const std::string& destDir);

// The reason a directory below the destination cannot be used.
inline constexpr std::string_view kDirEscapes = "destination directory is unusable or escapes destDir";

// Makes the folders below one destination and checks that they stay inside
// it, for one acceptance. A folder and its missing parents are made with
// permissions 0755, one element at a time; before anything is created
// inside an element, that element with every symbolic link resolved must
// lie at or below prefix (from destinationPrefix), so a link in the way
// that leads out of the destination is never written through. A failure is
// kDirEscapes for such a link or an element that is not a folder, or the
// operating system's error.
//
// Each folder is reached from the nearest one checked before, through
// open handles, element by element; only a link on the way is resolved by
// name. So checking a path costs in proportion to its new elements however
// deep it lies, and every result (failures too) is kept for the folders
// below it.
class DestDirs {
 public:
  DestDirs(std::string destDir, std::string prefix);
  // The folder rel (a clean relative path, "" for the destination itself):
  // its path relative to prefix with every link resolved, the form in which
  // it is later reached without following links.
  Result<std::string> ensure(std::string_view rel);

 private:
  Result<std::string> checkDestination() const;
  Result<std::string> stepInto(int& fd, const std::string& seg, std::string_view soFar,
                               const std::string& resolvedSoFar) const;
  std::string relativeTo(const std::string& resolvedPath) const;

  std::string destDir_;
  std::string prefix_;
  std::unordered_map<std::string, Result<std::string>> cache_;
};

// One DestDirs(destDir, prefix).ensure(rel).
Result<std::string> ensureDirInside(const std::string& destDir, std::string_view rel, const std::string& prefix);

}  // namespace vormel::bulk
