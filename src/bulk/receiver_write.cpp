// The receiver's data path: storing chunks, sidecars, completing files, and
// the three ends of a receiver (finish, cancel, close).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "bulk/errors.h"
#include "bulk/fileops.h"
#include "bulk/path.h"
#include "bulk/receiver.h"
#include "bulk/resume.h"

namespace vormel::bulk {

Receiver::FilePtr Receiver::fileAt(uint32_t idx) const {
  std::lock_guard lock(mu_);
  return idx < files_.size() ? files_[idx] : nullptr;
}

// The open function of the handle cache. Runs under the cache's mutex and
// so must not take mu_; it reads only what Accept fixed before lanes ran.
Result<FileRef> Receiver::openPart(uint32_t idx) {
  if (idx >= files_.size()) return fail("bulk: no such file");
  const RecvFile& f = *files_[idx];
  auto d = parentDir(f);
  if (!d) return fail(d.error());
  // The part file is opened without truncation, so a resumed one keeps the chunks it already
  // holds.
  auto h = openLeafAt(*d, f.leaf + std::string(kPartSuffix), O_RDWR | O_CREAT, receivedFileMode(f.entry));
  if (!h) return fail(h.error());
  auto size = (*h)->size();
  if (!size) return fail(size.error());
  // The full length is set up front so chunks can be written at their offsets in any order.
  // loadResume later relies on this length to recognise a usable part file.
  if (*size != f.entry.size) {
    if (auto st = preallocate(**h, f.entry.size); !st) {
      // No reservation (a full disk among other causes): the length is set
      // anyway and a full disk shows up as the write's error.
      if (auto t = (*h)->truncate(f.entry.size); !t) return fail(t.error());
    }
  }
  return *h;
}

std::optional<AckStatus> Receiver::ioGate(const RecvFile& f) const {
  if (cancelled_) return kAckFileFailed;
  if (f.state == kFileDone || f.state == kFileSkipped || f.state == kFileKept) return kAckOk;
  if (f.state == kFileFailed) return kAckFileFailed;
  return std::nullopt;
}

// A full disk leaves the file active so the chunk can come again later. Errors that repeating
// would not cure fail the file, and the rest ask for a retry.
AckStatus Receiver::writeFailure(RecvFile& f, const Error& err) {
  if (isDiskFull(err)) return kAckPaused;
  int e = errnoOf(err);
  if (err.is(kErrSymlinkLeaf) || e == EACCES || e == EPERM || e == ENOENT || e == EEXIST) {
    handles_.close(f.entry.idx);
    reject(f, err.message());
    return kAckFileFailed;
  }
  return kAckRetry;
}

Status Receiver::flushSidecar(RecvFile& f, const Bitmap& snapshot, const std::vector<ChunkHash>& digests) {
  auto h = handles_.get(f.entry.idx);
  if (!h) return fail(h.error());
  if (auto st = (*h)->sync(); !st) return st;
  auto d = parentDir(f);
  if (!d) return fail(d.error());
  return writeSidecarAt(*d, f.leaf + std::string(kSidecarSuffix), {kSidecarVersion, jobID_, f.entry.size, chunkSize_},
                        snapshot, digests);
}

Status Receiver::finalizeIO(RecvFile& f) {
  // A single-chunk file was flushed by handleChunk and never entered the handle cache.
  if (f.chunks > 1) {
    auto h = handles_.get(f.entry.idx);
    if (!h) return fail(h.error());
    if (auto st = (*h)->sync(); !st) return st;
    handles_.close(f.entry.idx);
  }
  return placeFinal(f);
}

Status Receiver::placeFinal(RecvFile& f) {
  // The folder is opened once, without following links, and the part file
  // is renamed within it: a folder swapped for a link meanwhile fails here.
  auto d = parentDir(f);
  if (!d) return fail(d.error());
  auto there = lookNoFollowAt(*d, f.leaf);
  if (!there) return fail(there.error());
  if (*there) {
    if (S_ISLNK((*there)->st_mode)) return fail(Error::wrap(f.entry.path, errSymlinkLeaf()));
    if (!f.overwrite) return fail(fmt::format("{}: appeared during transfer", f.entry.path));
  }
  if (auto st = renameFileAt(*d, f.leaf + std::string(kPartSuffix), f.leaf); !st) return st;
  if (auto st = setTimesAt(*d, f.leaf, f.entry.mTime); !st) return st;
  // The sidecar goes last: if the rename fails, it still describes the part file. A leftover is
  // harmless to resumption, as loadResume drops a sidecar with no part beside it.
  if (f.chunks > 1) (void)removeFileAt(*d, f.leaf + std::string(kSidecarSuffix));
  return {};
}

std::chrono::steady_clock::time_point Receiver::lastChunkAt() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastChunk_.load()));
}

AckStatus Receiver::handleChunk(const ChunkFrame& frame) {
  // Marked on the way in and on the way out (a write may take a while).
  lastChunk_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  struct MarkDone {
    std::atomic<std::chrono::steady_clock::rep>& at;
    ~MarkDone() { at.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  } markDone{lastChunk_};
  auto digest = hashPayload(frame.payload);
  if (!digest) return kAckRetry;

  FilePtr fp;
  int64_t offset = 0;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return kAckFileFailed;
    if (!accepted_ || !resolved_) return kAckProtocolError;
    if (frame.fileIdx >= files_.size()) return kAckProtocolError;
    fp = files_[frame.fileIdx];
    if (fp->state == kFileDone || fp->state == kFileSkipped || fp->state == kFileKept) return kAckOk;
    if (fp->state == kFileFailed) return kAckFileFailed;
    if (frame.chunkIdx >= fp->chunks) return kAckProtocolError;
    ChunkSpan span = chunkRange(fp->entry.size, chunkSize_, frame.chunkIdx);
    if (static_cast<int64_t>(frame.payload.size()) != span.length) return kAckProtocolError;
    if (frame.hash != *digest) return kAckHashMismatch;
    if (fp->bitmap.test(frame.chunkIdx)) return kAckOk;
    offset = span.offset;
  }
  RecvFile& f = *fp;

  Status wrote;
  {
    std::lock_guard io(f.io);
    {
      std::lock_guard lock(mu_);
      if (auto g = ioGate(f)) return *g;
    }
    if (f.chunks == 1) {
      auto d = parentDir(f);
      auto h = d ? openLeafAt(*d, f.leaf + std::string(kPartSuffix), O_WRONLY | O_CREAT | O_TRUNC, receivedFileMode(f.entry))
                 : Result<FileRef>(fail(d.error()));
      wrote = h ? (*h)->writeFullAt(frame.payload, 0) : Status(fail(h.error()));
      if (wrote) wrote = (*h)->sync();
    } else {
      auto h = handles_.get(f.entry.idx);
      wrote = h ? (*h)->writeFullAt(frame.payload, offset) : Status(fail(h.error()));
    }
  }
  if (!wrote) {
    std::lock_guard lock(mu_);
    return writeFailure(f, wrote.error());
  }

  std::optional<Bitmap> snapshot;
  std::vector<ChunkHash> digests;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (auto g = ioGate(f)) return *g;
    if (!f.bitmap.set(frame.chunkIdx)) return kAckOk;  // another lane stored it meanwhile
    if (f.chunks > 1) {
      if (f.digests.size() != f.chunks) f.digests.assign(f.chunks, ChunkHash{});
      f.digests[frame.chunkIdx] = frame.hash;
    }
    int64_t len = static_cast<int64_t>(frame.payload.size());
    bytesDone_ += len;
    f.counted += len;
    f.written++;
    full = f.bitmap.full();
    auto now = std::chrono::steady_clock::now();
    if (!full && (f.written >= kSidecarEvery || !f.flushedAt || now - *f.flushedAt > kSidecarInterval)) {
      snapshot = snapshotBitmap(f.bitmap);
      digests = f.digests;
      f.written = 0;
      f.flushedAt = now;
    }
  }

  if (full) {
    std::lock_guard io(f.io);
    {
      std::lock_guard lock(mu_);
      if (auto g = ioGate(f)) return *g;
    }
    Status fin = finalizeIO(f);
    std::lock_guard lock(mu_);
    if (f.state != kFileActive) return fin ? kAckOk : kAckFileFailed;
    if (!fin) {
      handles_.close(f.entry.idx);
      reject(f, fin.error().message());
      return kAckFileFailed;
    }
    settle(f, kFileDone);
    return kAckOk;
  }

  if (snapshot) {
    Status saved;
    {
      std::lock_guard io(f.io);
      std::optional<AckStatus> g;
      {
        std::lock_guard lock(mu_);
        g = ioGate(f);
      }
      saved = g ? Status(fail("bulk: file settled")) : flushSidecar(f, *snapshot, digests);
    }
    if (!saved) {
      // Retried at the next stored chunk.
      std::lock_guard lock(mu_);
      f.written = std::max(f.written, kSidecarEvery);
    }
  }
  return kAckOk;
}

Status Receiver::cancel() {
  std::vector<FilePtr> files;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    files = files_;
  }
  // Wait out every write in progress.
  for (const FilePtr& f : files) std::lock_guard io(f->io);

  std::lock_guard lock(mu_);
  handles_.closeAll();
  std::optional<Error> first;
  auto note = [&](Status st) {
    // Missing files are expected, as completed ones have no part left; the first other error is
    // reported after all deletions were tried.
    if (!st && !isNotExist(st.error()) && !first) first = st.error();
  };
  for (const FilePtr& f : files) {
    if (f->part.empty() || f->leaf.empty()) continue;
    auto d = parentDir(*f);
    if (!d) {
      note(fail(d.error()));
      continue;
    }
    note(removeFileAt(*d, f->leaf + std::string(kPartSuffix)));
    note(removeFileAt(*d, f->leaf + std::string(kSidecarSuffix)));
  }
  note(removeFileAt(dest_, jobFileName(jobID_)));
  if (first) return fail(*first);
  return {};
}

Status Receiver::finish() {
  Manifest m;
  {
    std::lock_guard lock(mu_);
    handles_.closeAll();
    m.dirs = manifest_.dirs;
  }
  // Children before parents: creating an entry changes its parent's time.
  for (auto it = m.dirs.rbegin(); it != m.dirs.rend(); ++it) {
    auto p = sanitizePath(it->path);
    if (!p || it->mTime <= 0) continue;
    size_t slash = p->rfind('/');
    // "a/b" opens "a" and sets the time on "b"; a top-level "a" is set from the destination
    // itself.
    auto parent = openSubdir(dest_, slash == std::string::npos ? std::string_view() : std::string_view(*p).substr(0, slash));
    if (parent) (void)setTimesAt(*parent, slash == std::string::npos ? *p : p->substr(slash + 1), it->mTime);
  }
  // The job file is what marks the destination as holding this job; not
  // finding it to delete is reported, not taken as done.
  return removeFileAt(dest_, jobFileName(jobID_));
}

void Receiver::close() {
  std::vector<FilePtr> files;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    files = files_;
  }
  for (const FilePtr& fp : files) {
    RecvFile& f = *fp;
    std::lock_guard io(f.io);
    std::lock_guard lock(mu_);
    if (cancelled_ || f.state != kFileActive || f.chunks < 2 || f.bitmap.count() == 0) continue;
    if (flushSidecar(f, f.bitmap, f.digests)) {
      f.written = 0;
      f.flushedAt = std::chrono::steady_clock::now();
    }
  }
  std::lock_guard lock(mu_);
  handles_.closeAll();
}

}  // namespace vormel::bulk
