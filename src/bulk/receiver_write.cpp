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
  auto h = openLeafAt(*d, f.leaf + std::string(kPartSuffix), O_RDWR | O_CREAT, 0644);
  if (!h) return fail(h.error());
  auto size = (*h)->Size();
  if (!size) return fail(size.error());
  if (*size != f.entry.Size) {
    if (auto st = preallocate(**h, f.entry.Size); !st) {
      // No reservation (a full disk among other causes): the length is set
      // anyway and a full disk shows up as the write's error.
      if (auto t = (*h)->Truncate(f.entry.Size); !t) return fail(t.error());
    }
  }
  return *h;
}

std::optional<AckStatus> Receiver::ioGate(const RecvFile& f) const {
  if (cancelled_) return AckFileFailed;
  if (f.state == fileDone || f.state == fileSkipped) return AckOK;
  if (f.state == fileFailed) return AckFileFailed;
  return std::nullopt;
}

AckStatus Receiver::writeFailure(RecvFile& f, const Error& err) {
  if (isDiskFull(err)) return AckPaused;
  int e = errnoOf(err);
  if (err.is(kErrSymlinkLeaf) || e == EACCES || e == EPERM || e == ENOENT || e == EEXIST) {
    handles_.Close(f.entry.Idx);
    reject(f, err.message());
    return AckFileFailed;
  }
  return AckRetry;
}

Status Receiver::flushSidecar(RecvFile& f, const Bitmap& snapshot) {
  auto h = handles_.Get(f.entry.Idx);
  if (!h) return fail(h.error());
  if (auto st = (*h)->Sync(); !st) return st;
  auto d = parentDir(f);
  if (!d) return fail(d.error());
  return WriteSidecarAt(*d, f.leaf + std::string(kSidecarSuffix), {kSidecarVersion, jobID_, f.entry.Size, chunkSize_},
                        snapshot);
}

Status Receiver::finalizeIO(RecvFile& f) {
  if (f.chunks > 1) {
    auto h = handles_.Get(f.entry.Idx);
    if (!h) return fail(h.error());
    if (auto st = (*h)->Sync(); !st) return st;
    handles_.Close(f.entry.Idx);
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
    if (S_ISLNK((*there)->st_mode)) return fail(Error::wrap(f.entry.Path, errSymlinkLeaf()));
    if (!f.overwrite) return fail(fmt::format("{}: appeared during transfer", f.entry.Path));
  }
  if (auto st = renameFileAt(*d, f.leaf + std::string(kPartSuffix), f.leaf); !st) return st;
  if (auto st = setTimesAt(*d, f.leaf, f.entry.MTime); !st) return st;
  if (f.chunks > 1) (void)removeFileAt(*d, f.leaf + std::string(kSidecarSuffix));
  return {};
}

AckStatus Receiver::HandleChunk(const ChunkFrame& frame) {
  auto digest = hashPayload(frame.Payload);
  if (!digest) return AckRetry;

  FilePtr fp;
  int64_t offset = 0;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return AckFileFailed;
    if (!accepted_ || !resolved_) return AckProtocolError;
    if (frame.FileIdx >= files_.size()) return AckProtocolError;
    fp = files_[frame.FileIdx];
    if (fp->state == fileDone || fp->state == fileSkipped) return AckOK;
    if (fp->state == fileFailed) return AckFileFailed;
    if (frame.ChunkIdx >= fp->chunks) return AckProtocolError;
    ChunkSpan span = ChunkRange(fp->entry.Size, chunkSize_, frame.ChunkIdx);
    if (static_cast<int64_t>(frame.Payload.size()) != span.Length) return AckProtocolError;
    if (frame.Hash != *digest) return AckHashMismatch;
    if (fp->bitmap.Test(frame.ChunkIdx)) return AckOK;
    offset = span.Offset;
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
      auto h = d ? openLeafAt(*d, f.leaf + std::string(kPartSuffix), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                 : Result<FileRef>(fail(d.error()));
      wrote = h ? (*h)->WriteFullAt(frame.Payload, 0) : Status(fail(h.error()));
      if (wrote) wrote = (*h)->Sync();
    } else {
      auto h = handles_.Get(f.entry.Idx);
      wrote = h ? (*h)->WriteFullAt(frame.Payload, offset) : Status(fail(h.error()));
    }
  }
  if (!wrote) {
    std::lock_guard lock(mu_);
    return writeFailure(f, wrote.error());
  }

  std::optional<Bitmap> snapshot;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (auto g = ioGate(f)) return *g;
    if (!f.bitmap.Set(frame.ChunkIdx)) return AckOK;  // another lane stored it meanwhile
    int64_t len = static_cast<int64_t>(frame.Payload.size());
    bytesDone_ += len;
    f.counted += len;
    f.written++;
    full = f.bitmap.Full();
    auto now = std::chrono::steady_clock::now();
    if (!full && (f.written >= kSidecarEvery || !f.flushedAt || now - *f.flushedAt > kSidecarInterval)) {
      snapshot = snapshotBitmap(f.bitmap);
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
    if (f.state != fileActive) return fin ? AckOK : AckFileFailed;
    if (!fin) {
      handles_.Close(f.entry.Idx);
      reject(f, fin.error().message());
      return AckFileFailed;
    }
    settle(f, fileDone);
    return AckOK;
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
      saved = g ? Status(fail("bulk: file settled")) : flushSidecar(f, *snapshot);
    }
    if (!saved) {
      // Retried at the next stored chunk.
      std::lock_guard lock(mu_);
      f.written = std::max(f.written, kSidecarEvery);
    }
  }
  return AckOK;
}

Status Receiver::Cancel() {
  std::vector<FilePtr> files;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    files = files_;
  }
  // Wait out every write in progress.
  for (const FilePtr& f : files) std::lock_guard io(f->io);

  std::lock_guard lock(mu_);
  handles_.CloseAll();
  std::optional<Error> first;
  auto note = [&](Status st) {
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

Status Receiver::Finish() {
  Manifest m;
  {
    std::lock_guard lock(mu_);
    handles_.CloseAll();
    m.Dirs = manifest_.Dirs;
  }
  // Children before parents: creating an entry changes its parent's time.
  for (auto it = m.Dirs.rbegin(); it != m.Dirs.rend(); ++it) {
    auto p = sanitizePath(it->Path);
    if (!p || it->MTime <= 0) continue;
    size_t slash = p->rfind('/');
    auto parent = openSubdir(dest_, slash == std::string::npos ? std::string_view() : std::string_view(*p).substr(0, slash));
    if (parent) (void)setTimesAt(*parent, slash == std::string::npos ? *p : p->substr(slash + 1), it->MTime);
  }
  // The job file is what marks the destination as holding this job; not
  // finding it to delete is reported, not taken as done.
  return removeFileAt(dest_, jobFileName(jobID_));
}

void Receiver::Close() {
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
    if (cancelled_ || f.state != fileActive || f.chunks < 2 || f.bitmap.Count() == 0) continue;
    if (flushSidecar(f, f.bitmap)) {
      f.written = 0;
      f.flushedAt = std::chrono::steady_clock::now();
    }
  }
  std::lock_guard lock(mu_);
  handles_.CloseAll();
}

}  // namespace vormel::bulk
