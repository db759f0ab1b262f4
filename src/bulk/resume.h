// What lets an interrupted receiving job continue: resume sidecars that
// record which chunks of a part file are durable, and the job file that
// marks a destination as holding an unfinished job. Both are written to a
// ".tmp" copy and renamed into place, never through a symbolic link.
//
// For a final path F in destination D and job J:
//   part file  F.vormel-part         the file at full size, chunks at their offsets
//   sidecar    F.vormel-part.bitmap  "VORMELBM1\n", header JSON, "\n", bitmap bytes,
//                                    then (when recorded) 16 digest bytes per chunk
//   job file   D/.vormel-job-J.json  {"jobId","chunkSize","policy","manifest"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bulk/bitmap.h"
#include "bulk/fileops.h"
#include "bulk/frame.h"
#include "bulk/manifest.h"

namespace vormel::bulk {

inline constexpr std::string_view kSidecarMagic = "VORMELBM1\n";
inline constexpr std::string_view kPartSuffix = ".vormel-part";
inline constexpr std::string_view kSidecarSuffix = ".vormel-part.bitmap";
inline constexpr int kSidecarVersion = 1;

struct SidecarHeader {
  int64_t version = kSidecarVersion;
  std::string jobId;
  int64_t size = 0;
  int64_t chunkSize = 0;
  bool operator==(const SidecarHeader&) const = default;
};

struct Sidecar {
  SidecarHeader header;
  Bitmap bits;
  // The digest (kHashLen bytes, as in a chunk frame) of every chunk, by
  // chunk index, as it was stored; zero for a chunk not held. Absent in a
  // sidecar written without them: its claims cannot be checked against the
  // part file, and a resuming receiver adopts nothing from it.
  std::optional<std::vector<ChunkHash>> digests;
};

inline std::string partPath(const std::string& final) { return final + std::string(kPartSuffix); }
inline std::string sidecarPath(const std::string& final) { return final + std::string(kSidecarSuffix); }
std::string jobFilePath(const std::string& destDir, std::string_view jobID);
// The job file's name within its destination.
std::string jobFileName(std::string_view jobID);

// The sidecar's bytes: magic, compact header JSON, line feed, bitmap bytes,
// and with digests (one per chunk of the bitmap) their bytes after it.
std::string encodeSidecar(const SidecarHeader& header, const Bitmap& bitmap);
std::string encodeSidecar(const SidecarHeader& header, const Bitmap& bitmap, std::span<const ChunkHash> digests);
// Parses sidecar bytes; every failure wraps kErrSidecarCorrupt. What
// follows the line feed is either the bitmap alone or the bitmap followed by
// one digest per chunk; any other length is corrupt.
Result<Sidecar> decodeSidecar(std::string_view content);

// Writes path + ".tmp" (0600, fsynced), then renames it onto path; the old
// sidecar stays untouched until the rename.
Status writeSidecar(const std::string& path, const SidecarHeader& header, const Bitmap& bitmap);
// writeSidecar of the entry leaf of dir, never reaching dir by name.
Status writeSidecarAt(const Dir& dir, const std::string& leaf, const SidecarHeader& header, const Bitmap& bitmap);
// The same with the chunks' digests (one per chunk of bitmap).
Status writeSidecarAt(const Dir& dir, const std::string& leaf, const SidecarHeader& header, const Bitmap& bitmap,
                      std::span<const ChunkHash> digests);
// A missing file is returned as the system's error; bad content wraps
// kErrSidecarCorrupt. The version is not checked here.
Result<Sidecar> readSidecar(const std::string& path);
// The bitmap when the sidecar exists, is sound and its header equals wanted;
// nullopt (no error) when it is missing, corrupt or stamped for another job,
// size or chunk size; an error for any other read failure.
Result<std::optional<Bitmap>> loadSidecarFor(const std::string& path, const SidecarHeader& wanted);
// loadSidecarFor with the whole sidecar, digests included when it has them.
Result<std::optional<Sidecar>> loadResumeState(const std::string& path, const SidecarHeader& wanted);

// Writes the job file through path + ".tmp" and a rename (no fsync).
Status writeJobFile(const std::string& path, std::string_view jobID, int64_t chunkSize, std::string_view policy,
                    const Manifest& manifest);
// writeJobFile into the open destination directory.
Status writeJobFileAt(const Dir& destDir, std::string_view jobID, int64_t chunkSize, std::string_view policy,
                      const Manifest& manifest);

}  // namespace vormel::bulk
