#include "bulk/resume.h"

#include <fcntl.h>

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bulk/errors.h"
#include "bulk/fileops.h"
#include "bulk/frame.h"
#include "base/json_fields.h"
#include "bulk/messages.h"

namespace vormel::bulk {

namespace {

// Wraps the shared sidecar error as the cause, so is(kErrSidecarCorrupt) still matches while the
// text names the detail. loadSidecarFor depends on that match.
Error corrupt(std::string_view detail) {
  return Error::withCause(fmt::format("{}: {}", kErrSidecarCorrupt.name, detail), errSidecarCorrupt());
}

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string dumpCompact(const nlohmann::ordered_json& j) {
  // The replace handler substitutes invalid UTF-8 in a string; the default handler would throw
  // from dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes content to leaf + ".tmp" in dir and renames it onto leaf. The
// temporary file is removed when anything before the rename fails.
Status writeThroughTmp(const Dir& dir, const std::string& leaf, std::string_view content, bool sync) {
  std::string tmp = leaf + ".tmp";
  // O_TRUNC lets a temporary file left by an interrupted write be reused: its old bytes are gone
  // before the new ones arrive.
  auto f = openLeafAt(dir, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return fail(f.error());
  Status st = (*f)->writeFullAt(bytesOf(content), 0);
  // Synced before the rename, so that the final name does not come to refer to data that has not
  // reached the disk.
  if (st && sync) st = (*f)->sync();
  f->reset();  // closed here; close errors of a regular file surface in fsync
  if (!st) {
    (void)removeFileAt(dir, tmp);
    return st;
  }
  return renameFileAt(dir, tmp, leaf);
}

// The parent directory of path (links followed) and its last element.
Result<std::pair<Dir, std::string>> parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a/b" splits into "a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b". The
  // root needs its own case because substr(0, 0) would give an empty directory name.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto d = openDir(dir);
  if (!d) return fail(d.error());
  return std::pair{std::move(*d), slash == std::string::npos ? path : path.substr(slash + 1)};
}

// Builds the head as ordered JSON, which keeps insertion order, and splices the manifest text in
// by hand. {"jobId":"J","chunkSize":4096,"policy":"p"} loses its last brace, gains ,"manifest":
// and the encoded manifest, and is closed again. encodeManifest must therefore yield one complete
// JSON value.
std::string jobFileContent(std::string_view jobID, int64_t chunkSize, std::string_view policy, const Manifest& manifest) {
  nlohmann::ordered_json head;
  head["jobId"] = jobID;
  head["chunkSize"] = chunkSize;
  head["policy"] = policy;
  std::string content = dumpCompact(head);
  content.pop_back();  // the closing brace; the manifest follows in its own encoding
  content += ",\"manifest\":";
  content += encodeManifest(manifest);
  content += '}';
  return content;
}

}  // namespace

std::string jobFileName(std::string_view jobID) { return fmt::format(".vormel-job-{}.json", jobID); }

// Names the same entry that writeJobFileAt creates, since both take the leaf from jobFileName.
std::string jobFilePath(const std::string& destDir, std::string_view jobID) {
  return destDir + "/" + jobFileName(jobID);
}

std::string encodeSidecar(const SidecarHeader& header, const Bitmap& bitmap) { return encodeSidecar(header, bitmap, {}); }

std::string encodeSidecar(const SidecarHeader& header, const Bitmap& bitmap, std::span<const ChunkHash> digests) {
  nlohmann::ordered_json j;
  j["version"] = header.version;
  j["jobId"] = header.jobId;
  j["size"] = header.size;
  j["chunkSize"] = header.chunkSize;
  std::string out(kSidecarMagic);
  out += dumpCompact(j);
  out += '\n';
  auto bytes = bitmap.bytes();
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const ChunkHash& d : digests) out.append(reinterpret_cast<const char*>(d.data()), d.size());
  return out;
}

Result<Sidecar> decodeSidecar(std::string_view content) {
  if (content.size() < kSidecarMagic.size() || !content.starts_with(kSidecarMagic)) return fail(corrupt("bad magic"));
  size_t nl = content.find('\n', kSidecarMagic.size());
  if (nl == std::string_view::npos) return fail(corrupt("bad header"));
  std::string_view headerText = content.substr(kSidecarMagic.size(), nl - kSidecarMagic.size());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(headerText);
  } catch (const nlohmann::json::exception& e) {
    return fail(corrupt(e.what()));
  }
  if (!j.is_object()) return fail(corrupt("header is not a JSON object"));
  FieldReader r(j);
  Sidecar out;
  r.get("version", out.header.version);
  r.get("jobId", out.header.jobId);
  r.get("size", out.header.size);
  r.get("chunkSize", out.header.chunkSize);
  if (!r.ok()) return fail(corrupt("header does not fit its record"));
  if (out.header.chunkSize <= 0 || out.header.chunkSize > UINT32_MAX) return fail(corrupt("bad chunkSize"));
  uint64_t chunks = chunkCount(out.header.size, static_cast<uint32_t>(out.header.chunkSize));
  if (chunks > UINT32_MAX) return fail(corrupt("bad size"));
  std::string_view rest = content.substr(nl + 1);
  const uint64_t bitmapLen = (chunks + 7) / 8;
  if (chunks > 0 && rest.size() == bitmapLen + chunks * kHashLen) {
    std::vector<ChunkHash> digests(static_cast<size_t>(chunks));
    for (size_t i = 0; i < digests.size(); ++i) {
      std::memcpy(digests[i].data(), rest.data() + bitmapLen + i * kHashLen, kHashLen);
    }
    out.digests = std::move(digests);
    rest = rest.substr(0, bitmapLen);
  }
  auto bm = bitmapFromBytes(static_cast<uint32_t>(chunks), bytesOf(rest));
  if (!bm) return fail(corrupt(bm.error().message()));
  out.bits = std::move(*bm);
  return out;
}

Status writeSidecar(const std::string& path, const SidecarHeader& header, const Bitmap& bitmap) {
  auto at = parentOf(path);
  if (!at) return fail(at.error());
  return writeSidecarAt(at->first, at->second, header, bitmap);
}

Status writeSidecarAt(const Dir& dir, const std::string& leaf, const SidecarHeader& header, const Bitmap& bitmap) {
  return writeThroughTmp(dir, leaf, encodeSidecar(header, bitmap), true);
}

Status writeSidecarAt(const Dir& dir, const std::string& leaf, const SidecarHeader& header, const Bitmap& bitmap,
                      std::span<const ChunkHash> digests) {
  if (digests.size() != bitmap.len()) return fail("bulk: sidecar digests do not match the bitmap");
  return writeThroughTmp(dir, leaf, encodeSidecar(header, bitmap, digests), true);
}

Result<Sidecar> readSidecar(const std::string& path) {
  auto f = openLeaf(path, O_RDONLY, 0);
  // Passed on unwrapped, so that loadSidecarFor can still recognise a missing file.
  if (!f) return fail(f.error());
  auto size = (*f)->size();
  if (!size) return fail(size.error());
  std::string content(static_cast<size_t>(*size), '\0');
  auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(content.data()), content.size());
  if (auto st = (*f)->readFullAt(span, 0); !st) return fail(st.error());
  return decodeSidecar(content);
}

Result<std::optional<Bitmap>> loadSidecarFor(const std::string& path, const SidecarHeader& wanted) {
  auto sc = loadResumeState(path, wanted);
  if (!sc) return fail(sc.error());
  if (!*sc) return std::optional<Bitmap>{};
  return std::optional<Bitmap>(std::move((*sc)->bits));
}

Result<std::optional<Sidecar>> loadResumeState(const std::string& path, const SidecarHeader& wanted) {
  auto sc = readSidecar(path);
  if (!sc) {
    if (isNotExist(sc.error()) || sc.error().is(kErrSidecarCorrupt)) return std::optional<Sidecar>{};
    return fail(sc.error());
  }
  if (!(sc->header == wanted)) return std::optional<Sidecar>{};
  return std::optional<Sidecar>(std::move(*sc));
}

Status writeJobFile(const std::string& path, std::string_view jobID, int64_t chunkSize, std::string_view policy,
                    const Manifest& manifest) {
  auto at = parentOf(path);
  if (!at) return fail(at.error());
  return writeThroughTmp(at->first, at->second, jobFileContent(jobID, chunkSize, policy, manifest), false);
}

Status writeJobFileAt(const Dir& destDir, std::string_view jobID, int64_t chunkSize, std::string_view policy,
                      const Manifest& manifest) {
  return writeThroughTmp(destDir, jobFileName(jobID), jobFileContent(jobID, chunkSize, policy, manifest), false);
}

}  // namespace vormel::bulk
