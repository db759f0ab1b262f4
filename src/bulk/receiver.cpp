#include "bulk/receiver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <climits>
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "bulk/errors.h"
#include "bulk/fileops.h"
#include "bulk/path.h"
#include "bulk/resume.h"

namespace vormel::bulk {

namespace {

constexpr std::string_view kSymlinkReason = "destination path is a symlink";

// A relative path is joined to the current directory once, so a later change of directory does not
// move the destination. If the current directory cannot be read, the path is returned as given.
std::string absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return p;
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return p;
  return std::string(buf) + "/" + p;
}

// "a/b/c" gives "a/b"; a name without a slash gives "", which DestDirs and openSubdir take as the
// destination itself.
std::string parentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<Receiver>> Receiver::newReceiver(const std::string& jobID, const std::string& destDir,
                                                        int64_t chunkSize, const std::string& policy) {
  std::string abs = absolutePath(destDir);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("bulk: destDir {} is not a directory", quote(destDir)));
  }
  if (chunkSize <= 0) return fail("bulk: chunkSize must be positive");
  if (chunkSize > kMaxChunkSize) return fail("bulk: chunkSize too large");
  // The identifier becomes part of a file name in destDir.
  if (!validJobID(jobID)) return fail("bulk: invalid jobId");
  auto dest = openDir(abs);
  if (!dest) return fail(fmt::format("bulk: destDir {} is not a directory", quote(destDir)));
  auto job = lookNoFollowAt(*dest, jobFileName(jobID));
  // A failed lookup counts as not resumed, just like a missing job file.
  bool resumed = job && job->has_value();
  return std::unique_ptr<Receiver>(new Receiver(jobID, std::move(*dest), static_cast<uint32_t>(chunkSize), policy, resumed));
}

// destDir_ is declared before dest_, so the path is copied out of dest before dest is moved from;
// swapping the two members would leave destDir_ reading a moved-from object. The handle cache
// keeps a pointer to this receiver, which is why the object must stay at one address.
Receiver::Receiver(std::string jobID, Dir dest, uint32_t chunkSize, std::string policy, bool resumed)
    : jobID_(std::move(jobID)),
      destDir_(dest.path),
      dest_(std::move(dest)),
      chunkSize_(chunkSize),
      policy_(std::move(policy)),
      resumed_(resumed),
      handles_(kHandleBudget, [this](uint32_t idx) { return openPart(idx); }) {}

Receiver::~Receiver() { handles_.closeAll(); }

Status Receiver::addPage(const ManifestPage& page) {
  std::lock_guard lock(mu_);
  if (complete_) return fail("bulk: page after last");
  if (page.page != nextPage_) return fail(fmt::format("bulk: page {} out of order (want {})", page.page, nextPage_));
  // Sizes and counts come from the peer: bounded before they are added, so
  // every later sum over the manifest (progress, space needed) fits too.
  if (page.files.size() > size_t{UINT32_MAX} - manifest_.files.size()) {
    return fail("bulk: manifest has more files than an index can name");
  }
  // The sum is built in a local and stored only after every check has passed, so a refused page
  // leaves the manifest, the total and the expected page number as they were. Negative sizes count
  // as 0 here and are refused per file in intake.
  int64_t total = bytesTotal_;
  for (const FileEntry& f : page.files) {
    if (__builtin_add_overflow(total, std::max<int64_t>(f.size, 0), &total)) {
      return fail(fmt::format("bulk: manifest sizes add up past {} bytes", INT64_MAX));
    }
  }
  manifest_.dirs.insert(manifest_.dirs.end(), page.dirs.begin(), page.dirs.end());
  manifest_.files.insert(manifest_.files.end(), page.files.begin(), page.files.end());
  bytesTotal_ = total;
  nextPage_++;
  complete_ = page.last;
  return {};
}

bool Receiver::manifestComplete() const {
  std::lock_guard lock(mu_);
  return complete_;
}

void Receiver::settle(Books b, RecvFile& f, FileState state) {
  f.state = state;
  b.filesDone++;
  if (state == kFileKept) b.outcome.kept++;
  if (state == kFileSkipped) b.outcome.skipped++;
  int64_t size = std::max<int64_t>(f.entry.size, 0);
  b.bytesDone += size - f.counted;
  f.counted = size;
}

// Only an active file can fail, so the first reason is kept and a settled file is neither reported
// nor counted again.
void Receiver::reject(Books b, RecvFile& f, const std::string& reason) {
  if (f.state != kFileActive) return;
  b.errors.push_back({f.entry.path, reason});
  settle(b, f, kFileFailed);
}

Result<Dir> Receiver::parentDir(const RecvFile& f) const { return openSubdir(dest_, f.dir); }

void Receiver::loadResume(Books b, RecvFile& f) {
  if (f.chunks < 2) return;
  std::string sc = sidecarPath(f.final);
  auto state = loadResumeState(sc, {kSidecarVersion, jobID_, f.entry.size, chunkSize_});
  if (!state || !*state) return;
  auto part = lookNoFollow(f.part);
  if (!part || !*part || !S_ISREG((*part)->st_mode) || (*part)->st_size != f.entry.size) {
    if (auto d = parentDir(f)) (void)removeFileAt(*d, f.leaf + std::string(kSidecarSuffix));
    if ((*state)->bits.count() > 0) {
      VLOG("[BULK] job {}: {}: part file does not hold {} bytes; receiving all {} chunks again", jobID_, f.entry.path,
           f.entry.size, f.chunks);
    }
    return;
  }
  Sidecar& held = **state;
  uint32_t claimed = held.bits.count();
  if (!held.digests) {
    // Nothing to check the part file against: its chunks are received again
    // (the sidecar is replaced at the first new chunk).
    if (claimed > 0) {
      VLOG("[BULK] job {}: {}: resume state records no chunk digests; receiving all {} chunks again", jobID_,
           f.entry.path, f.chunks);
    }
    return;
  }
  Bitmap verified = verifyClaimed(f, held.bits, *held.digests);
  if (uint32_t dropped = claimed - verified.count(); dropped > 0) {
    VLOG("[BULK] job {}: {}: {} of {} chunks recorded as held do not match the part file; receiving them again",
         jobID_, f.entry.path, dropped, claimed);
  }
  if (verified.count() == 0) return;
  f.digests = std::move(*held.digests);
  for (uint32_t i = 0; i < f.chunks; ++i) {
    if (!verified.test(i)) f.digests[i] = ChunkHash{};
  }
  f.bitmap = std::move(verified);
  int64_t adopted = static_cast<int64_t>(f.bitmap.count()) * chunkSize_;
  uint32_t last = f.chunks - 1;
  if (f.bitmap.test(last)) adopted += chunkRange(f.entry.size, chunkSize_, last).length - chunkSize_;
  b.bytesDone += adopted;
  f.counted += adopted;
  if (f.bitmap.full()) {
    // Every chunk is in the part file as it was stored (the job ended
    // between the last chunk and the completion): the file is completed
    // from it, as no chunk of it will be sent again.
    if (auto st = placeFinal(f); !st) {
      reject(b, f, st.error().message());
    } else {
      settle(b, f, kFileDone);
    }
  }
}

Bitmap Receiver::verifyClaimed(const RecvFile& f, const Bitmap& claimed, const std::vector<ChunkHash>& digests) const {
  Bitmap out = newBitmap(f.chunks);
  if (claimed.count() == 0 || digests.size() != f.chunks) return out;
  auto d = parentDir(f);
  if (!d) return out;
  auto in = openLeafAt(*d, f.leaf + std::string(kPartSuffix), O_RDONLY, 0);
  if (!in) return out;
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < f.chunks; ++i) {
    if (!claimed.test(i)) continue;
    ChunkSpan span = chunkRange(f.entry.size, chunkSize_, i);
    buf.resize(static_cast<size_t>(span.length));  // one chunk at most
    if (!(*in)->readFullAt(buf, span.offset)) continue;
    auto digest = hashPayload(buf);
    if (digest && *digest == digests[i]) out.set(i);
  }
  return out;
}

// An empty file gets no chunks, so it is created directly under its final name with no part file.
// Truncation empties a file already there, so callers must have settled any conflict first.
Status Receiver::finalizeZero(Books b, RecvFile& f) {
  auto d = parentDir(f);
  if (!d) return fail(d.error());
  auto out = openLeafAt(*d, f.leaf, O_WRONLY | O_CREAT | O_TRUNC, receivedFileMode(f.entry));
  if (!out) return fail(out.error());
  // The handle is let go before the modification time is set.
  out->reset();
  if (auto st = setTimesAt(*d, f.leaf, f.entry.mTime); !st) return st;
  settle(b, f, kFileDone);
  return {};
}

int64_t Receiver::spaceNeeded(const std::vector<FilePtr>& files) {
  int64_t need = 0;
  for (const FilePtr& f : files) {
    if (f->state != kFileActive || f->part.empty()) continue;
    // The larger of the bytes counted and the part file's length is taken as already on disk. The
    // sum cannot overflow, since each term is at most the file's size and addPage bounded the
    // total of those.
    int64_t onDisk = f->counted;
    if (auto st = lookNoFollow(f->part); st && *st && S_ISREG((*st)->st_mode)) {
      onDisk = std::max<int64_t>(onDisk, (*st)->st_size);
    }
    if (f->entry.size > onDisk) need += f->entry.size - onDisk;
  }
  return need;
}

std::vector<Conflict> Receiver::pendingLocked() const {
  std::vector<Conflict> out;
  for (const auto& [idx, c] : pending_) out.push_back(c);
  return out;
}

Result<std::vector<Conflict>> Receiver::accept() {
  {
    std::lock_guard lock(mu_);
    if (!complete_) return fail("bulk: manifest incomplete");
    if (accepted_) return pendingLocked();
    if (accepting_) return fail("bulk: manifest is being accepted");
    accepting_ = true;
  }
  // Folders, files and the job file are made without the lock, so progress
  // and lane lookups never wait on the disk. Until the result is installed
  // the receiver is not accepted and holds no files: chunks are refused as
  // before acceptance.
  auto in = intake();
  std::lock_guard lock(mu_);
  accepting_ = false;
  if (!in) return fail(in.error());
  files_ = std::move(in->files);
  errors_ = std::move(in->errors);
  pending_ = std::move(in->pending);
  bytesDone_ = in->bytesDone;
  bytesTotal_ = in->bytesTotal;
  filesDone_ = in->filesDone;
  outcome_ = in->outcome;
  accepted_ = true;
  resolved_ = pending_.empty();
  return pendingLocked();
}

Result<Receiver::Intake> Receiver::intake() {
  // manifest_ is complete and no page is taken any more: read without mu_.
  const Manifest& manifest = manifest_;
  // Validate indices before anything touches the disk.
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    if (manifest.files[i].idx != i) {
      return fail(fmt::format("bulk: file idx {} at position {}", manifest.files[i].idx, i));
    }
  }
  Intake in;
  const Books b = in.books();

  std::vector<std::string> clean(manifest.files.size());
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& e = manifest.files[i];
    in.bytesTotal += std::max<int64_t>(e.size, 0);  // bounded by addPage
    auto f = std::make_shared<RecvFile>();
    f->entry = e;
    in.files.push_back(f);
    uint64_t chunks = chunkCount(e.size, chunkSize_);
    if (e.size < 0 || chunks > UINT32_MAX) {
      reject(b, *f, "bulk: bad file size");
      continue;
    }
    f->chunks = static_cast<uint32_t>(chunks);
    f->bitmap = newBitmap(f->chunks);
    auto p = sanitizePath(e.path);
    if (!p) {
      reject(b, *f, p.error().message());
      continue;
    }
    clean[i] = *p;
    f->final = destDir_ + "/" + *p;
    f->part = partPath(f->final);
  }
  for (const auto& [pos, err] : checkCollisions(clean)) {
    if (!clean[pos].empty()) reject(b, *in.files[pos], err.message());
  }

  // One checker for the whole acceptance: each folder is made and checked
  // once, from the nearest one checked before.
  DestDirs dirs(destDir_, destinationPrefix(destDir_));
  for (const DirEntry& d : manifest.dirs) {
    auto p = sanitizePath(d.path);
    if (!p) {
      in.errors.push_back({d.path, p.error().message()});
      continue;
    }
    if (auto st = dirs.ensure(*p); !st) in.errors.push_back({d.path, st.error().message()});
  }

  for (const FilePtr& fp : in.files) {
    RecvFile& f = *fp;
    if (f.state != kFileActive) continue;
    std::string rel = f.final.substr(destDir_.size() + 1);
    auto dir = dirs.ensure(parentOf(rel));
    if (!dir) {
      reject(b, f, std::string(kDirEscapes));
      continue;
    }
    f.dir = std::move(*dir);
    f.leaf = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    auto st = lookNoFollow(f.final);
    if (!st) {
      reject(b, f, st.error().message());
      continue;
    }
    if (*st && S_ISLNK((*st)->st_mode)) {
      reject(b, f, std::string(kSymlinkReason));
      continue;
    }
    if (*st && !S_ISDIR((*st)->st_mode)) {
      // Same size and modification time: the file is taken as the one
      // being sent (as rsync does) and kept, quietly, whatever the policy.
      if ((*st)->st_size == f.entry.size && (*st)->st_mtim.tv_sec == f.entry.mTime) {
        settle(b, f, kFileKept);
        continue;
      }
      bool resumable = false;
      if (f.chunks >= 2) {
        // Only a sidecar with chunk digests can be checked against its part
        // file; one without them resumes nothing.
        auto sc = loadResumeState(sidecarPath(f.final), {kSidecarVersion, jobID_, f.entry.size, chunkSize_});
        resumable = sc && sc->has_value() && (*sc)->digests.has_value();
      }
      Conflict c{f.entry.idx, f.entry.path, static_cast<int64_t>((*st)->st_size), f.entry.size, resumable};
      if (policy_ == kPolicyResume && resumable) {
        f.overwrite = true;
        loadResume(b, f);
      } else if (policy_ == kPolicyOverwrite) {
        f.overwrite = true;
      } else if (policy_ == kPolicySkip) {
        settle(b, f, kFileSkipped);
      } else {
        in.pending[f.entry.idx] = c;
      }
      continue;
    }
    loadResume(b, f);
  }

  if (auto avail = freeSpace(destDir_); !avail) {
    in.errors.push_back({".", avail.error().message()});
  } else if (int64_t need = spaceNeeded(in.files); need > *avail) {
    return fail(Error::withCause(fmt::format("{}: need {}, have {}", kErrNoSpace.name, need, *avail), errNoSpace()));
  }

  for (const FilePtr& fp : in.files) {
    RecvFile& f = *fp;
    if (f.state != kFileActive || f.entry.size != 0 || in.pending.contains(f.entry.idx)) continue;
    if (auto st = finalizeZero(b, f); !st) reject(b, f, st.error().message());
  }

  if (auto st = writeJobFileAt(dest_, jobID_, chunkSize_, policy_, manifest); !st) return fail(st.error());
  return in;
}

Status Receiver::resolve(const std::map<uint32_t, std::string>& answers) {
  std::lock_guard lock(mu_);
  // All answers are checked before the first one is applied, so a missing one changes nothing.
  for (const auto& [idx, c] : pending_) {
    if (!answers.contains(idx)) return fail(fmt::format("bulk: no answer for conflict on file {}", idx));
  }
  for (const auto& [idx, action] : answers) {
    auto it = pending_.find(idx);
    if (it == pending_.end()) continue;
    RecvFile& f = *files_[idx];
    if (action == kPolicySkip) {
      settle(f, kFileSkipped);
    } else {
      // Any answer other than "skip" ends in overwriting; "resume" without a usable sidecar does
      // so from the first chunk. The old file stays in place until the finished part is renamed
      // over it.
      if (action == kPolicyResume && it->second.resumable) {
        f.overwrite = true;
        loadResume(books(), f);
      } else if (f.entry.size == 0) {
        f.overwrite = true;
        if (auto st = finalizeZero(books(), f); !st) reject(f, st.error().message());
      }
      f.overwrite = true;
    }
    pending_.erase(it);
  }
  resolved_ = true;
  return {};
}

std::map<uint32_t, std::string> Receiver::expandAnswers(const std::vector<Conflict>& conflicts,
                                                        const JobConflictResponse& response) {
  std::map<uint32_t, std::string> out(response.answers.begin(), response.answers.end());
  if (!response.applyToAll.empty()) {
    // emplace keeps an existing key, so an individual answer beats the general one: {3: skip} with
    // "overwrite" for all and conflicts 3 and 5 gives {3: skip, 5: overwrite}.
    for (const Conflict& c : conflicts) out.emplace(c.fileIdx, response.applyToAll);
  }
  return out;
}

Have Receiver::have() const {
  std::lock_guard lock(mu_);
  std::vector<const Bitmap*> bitmaps;
  bitmaps.reserve(files_.size());
  for (const FilePtr& f : files_) {
    // Settled files are passed as null. The others are pointers into live bitmaps, so the result
    // must be built before mu_ is released.
    bitmaps.push_back(f->state != kFileActive || f->bitmap.len() == 0 ? nullptr : &f->bitmap);
  }
  return buildHave(bitmaps);
}

std::vector<FileEntry> Receiver::manifestFiles() const {
  std::lock_guard lock(mu_);
  return manifest_.files;
}

void Receiver::failFile(uint32_t idx, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (idx >= files_.size() || files_[idx]->state != kFileActive) return;
  handles_.close(idx);
  reject(*files_[idx], reason);
}

std::vector<PathError> Receiver::failPaths(const std::vector<PathError>& failed) {
  std::map<std::string, uint32_t> byPath;
  // manifestFiles and failFile each take mu_ themselves, so this method must not hold it. When a
  // path occurs twice, the first index is used.
  for (const auto& f : manifestFiles()) byPath.emplace(f.path, f.idx);
  std::vector<PathError> unknown;
  for (const auto& f : failed) {
    auto it = byPath.find(f.path);
    if (it == byPath.end()) {
      unknown.push_back(f);
    } else {
      failFile(it->second, f.reason);
    }
  }
  return unknown;
}

std::vector<PathError> Receiver::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

Progress Receiver::progress() const {
  std::lock_guard lock(mu_);
  return {bytesDone_, bytesTotal_, filesDone_, static_cast<uint32_t>(manifest_.files.size())};
}

Outcome Receiver::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

bool Receiver::complete() const {
  std::lock_guard lock(mu_);
  if (!accepted_ || !resolved_) return false;
  // A manifest without files is complete as soon as it is accepted.
  return std::none_of(files_.begin(), files_.end(), [](const FilePtr& f) { return f->state == kFileActive; });
}

}  // namespace vormel::bulk
