// What a bulk job moves: the manifest of directories and files, the walk of
// a selection that produces it, its paging for the control channel, and the
// checks every manifest path passes before it touches the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::bulk {

// Paths are relative, "/"-separated; the first segment is the name of the
// selected item they came from.
struct DirEntry {
  std::string path;
  int64_t mTime = 0;  // whole seconds since 1970-01-01 UTC
  bool operator==(const DirEntry&) const = default;
};

struct FileEntry {
  uint32_t idx = 0;  // position in Manifest::Files over the whole manifest
  std::string path;
  int64_t size = 0;
  int64_t mTime = 0;
  // Permission bits (rwx for user, group, others) of the sending side's
  // file; 0 when the sender did not say, and the receiver's default applies.
  uint32_t mode = 0;
  bool operator==(const FileEntry&) const = default;
};

// The permission bits a received file gets before the receiver's umask:
// the sender's rwx bits (never set-id or sticky bits), always readable and
// writable by the receiving user so that a resumed part file can be opened
// again; 0644 when the sender did not say.
uint32_t receivedFileMode(const FileEntry& f);

// Every per-path failure of the engine: walk errors, refused entries,
// failed files.
struct PathError {
  std::string path;
  std::string reason;
  bool operator==(const PathError&) const = default;
};

struct ManifestPage {
  int page = 0;
  std::vector<DirEntry> dirs;
  std::vector<FileEntry> files;
  bool last = false;
  bool operator==(const ManifestPage&) const = default;
};

// Invariant of a well-formed manifest: files[i].idx == i, and a directory is
// listed before the entries inside it.
struct Manifest {
  std::vector<DirEntry> dirs;
  std::vector<FileEntry> files;
  bool operator==(const Manifest&) const = default;

  // Directory entries first, then file entries, at most pageSize in all per
  // page (pageSize <= 0 means kPageSize); exactly the final page is Last; an
  // empty manifest is one empty page 0.
  std::vector<ManifestPage> pages(int pageSize) const;
};

struct WalkResult {
  Manifest manifest;
  std::vector<PathError> errors;  // in the order they were met
  // Entries inside selected folders that are left out on purpose (symbolic
  // links, pipes, sockets, devices), with why; not errors.
  std::vector<PathError> skipped;
};

// Running totals over all roots: directory entries, file entries, bytes.
using WalkProgress = std::function<void(int64_t dirs, int64_t files, int64_t bytes)>;

// Builds the manifest of the given absolute paths, in the given order. A
// selected symbolic link is reported ("symlink skipped"), and so is a
// selected pipe, socket or device ("not a regular file"); inside a folder
// symbolic links, pipes, sockets and devices are left out and listed in
// `skipped`, and no link is ever followed. Files carry their permission
// bits. Entries of a directory come in byte-wise ascending
// order of their names. Never fails as a whole; unreadable entries become
// path errors. onProgress may be empty.
WalkResult walk(const std::vector<std::string>& roots, const WalkProgress& onProgress);

// The selected items of a sending side by name: each item's last path
// element (the first segment of its manifest paths) to the folder holding it.
using SelectionRoots = std::map<std::string, std::string>;
// Made absolute and normalised; fails on an empty selection ("selection is
// required"), an item that cannot be looked at (links are not followed),
// the root folder, or two items with one name ("two selected items are both
// named %q").
Result<SelectionRoots> selectionRoots(const std::vector<std::string>& selection);
// The items' full paths in ascending order, as Walk takes them.
std::vector<std::string> rootPaths(const SelectionRoots& roots);
// The local file of a manifest entry under roots; "" for an entry whose
// first segment names no item (opening it then fails the file).
std::string resolveUnder(const SelectionRoots& roots, const FileEntry& f);

}  // namespace vormel::bulk
