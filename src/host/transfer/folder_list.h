// A host folder's entries for a tools session, so that an agent sees what
// it pushes into and pulls from:
//   {"type":"folder-list","req":R,"path":P} -> {"type":"folder-list","req":R,"path":ABSOLUTE,
//       "entries":[{"name","kind":"file"|"folder"|"link"|"other","size","mtime"}],"total":N}
//   or {"type":"folder-list","req":R,"error":WHY}
// A relative path or "~" starts at the home folder. Entries are sorted by
// name and cut at kMaxFolderListEntries ("total" says how many there are;
// of a folder larger than kMaxFolderScan, the first entries read are sorted).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/router.h"

namespace vormel::host {

inline constexpr size_t kMaxFolderListEntries = 1000;
inline constexpr size_t kMaxFolderPath = 4096;
// At most this many entries are read to be sorted.
inline constexpr size_t kMaxFolderScan = 20000;

struct FolderEntry {
  std::string name;
  std::string kind = "other";
  uint64_t size = 0;
  int64_t mtime = 0;
};

struct FolderListing {
  std::string path;
  std::vector<FolderEntry> entries;
  size_t total = 0;
};

Result<FolderListing> listFolder(const std::string& path, size_t limit);

std::span<const RouteEntry> folderRoutes();

}  // namespace vormel::host
