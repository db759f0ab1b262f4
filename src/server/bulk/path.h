// Safety of manifest paths on the receiving side: the lexical checks every
// path passes before it touches the disk, case collisions, and the creation
// of destination directories that never leaves the destination folder, even
// through symbolic links already on the disk.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vormel::bulk {

// The cleaned form of a manifest path ("a/./b" -> "a/b"), or an error
// wrapping kErrBadPath: "bulk: bad path: \"<p>\"". Refuses empty paths, NUL,
// backslashes, absolute paths, a trailing "/", drive letters, empty and ".."
// segments, the characters < > : " | ? *, segments ending in "." or a space,
// control bytes and reserved device names (CON, AUX.txt, lpt1.tar.gz).
Result<std::string> SanitizePath(std::string_view p);

// For every path equal to an earlier one after Unicode simple lower-casing,
// its position mapped to an error wrapping kErrBadPath:
// "bulk: bad path: \"<p>\" collides with entry <j> after case folding".
// The first occurrence is never refused.
std::map<size_t, Error> CheckCollisions(const std::vector<std::string>& paths);

// destDir with every symbolic link resolved, followed by "/"; destDir and
// "/" when it cannot be resolved.
std::string destinationPrefix(const std::string& destDir);

// The reason a directory below the destination cannot be used.
inline constexpr std::string_view kDirEscapes = "destination directory is unusable or escapes destDir";

// Makes destDir/rel (rel a clean relative path, "" for destDir itself) and
// its missing parents with permissions 0755, one element at a time. Before
// anything is created inside an element, that element with every symbolic
// link resolved must lie at or below prefix (from destinationPrefix), so a
// link in the way that leads out of the destination is never written
// through. Fails with kDirEscapes for such a link or an element that is not
// a directory, or with the operating system's error. Returns the directory's
// path relative to prefix with every link resolved ("" for the destination
// itself), the form in which it is later reached without following links.
Result<std::string> ensureDirInside(const std::string& destDir, std::string_view rel, const std::string& prefix);

}  // namespace vormel::bulk
