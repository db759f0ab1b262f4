#include "bulk/sender.h"

#include <fcntl.h>

#include <algorithm>

namespace vormel::bulk {

Sender::Sender(std::string jobID, Manifest manifest, uint32_t chunkSize, Resolver resolve)
    : jobID_(std::move(jobID)),
      manifest_(std::move(manifest)),
      chunkSize_(chunkSize),
      handles_(kHandleBudget, [this, resolve = std::move(resolve)](uint32_t idx) -> Result<FileRef> {
        if (idx >= manifest_.files.size()) return fail("bulk: no such file");
        std::string path = resolve(manifest_.files[idx]);
        return openLeaf(path, O_RDONLY, 0);
      }) {
  // A negative size counts as 0, here and in applyHave, so it cannot pull the totals down.
  for (const FileEntry& f : manifest_.files) bytesTotal_ += std::max<int64_t>(f.size, 0);
}

Sender::~Sender() { close(); }

std::shared_ptr<Scheduler> Sender::scheduler() const {
  std::lock_guard lock(mu_);
  return sched_;
}

void Sender::applyHave(const Have& have) {
  auto sched = std::make_shared<Scheduler>(manifest_.files, chunkSize_, have);
  HaveIndex index(have);
  lastAck_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  std::lock_guard lock(mu_);
  sched_ = std::move(sched);
  bytesDone_ = 0;
  filesDone_ = 0;
  fileAcked_.clear();
  for (const FileEntry& f : manifest_.files) {
    uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(chunkCount(f.size, chunkSize_), UINT32_MAX));
    if (index.fileDone(f.idx)) {
      bytesDone_ += std::max<int64_t>(f.size, 0);
      filesDone_++;
      fileAcked_[f.idx] = c;
      continue;
    }
    auto bm = index.fileBitmap(f.idx, c);
    if (!bm || !*bm) continue;
    fileAcked_[f.idx] = (*bm)->count();
    for (uint32_t i = 0; i < c; ++i) {
      if ((*bm)->test(i)) bytesDone_ += chunkRange(f.size, chunkSize_, i).length;
    }
  }
}

Result<std::optional<OutChunk>> Sender::nextChunk(int lane, std::vector<uint8_t>& buf) {
  auto sched = scheduler();
  if (!sched) return std::optional<OutChunk>{};
  while (auto ref = sched->next(lane)) {
    // The scheduler hands out the entries' idx values, not vector positions, so the value is
    // checked before it is used as an index.
    if (ref->fileIdx >= manifest_.files.size()) {
      sched->nack(*ref, false);
      continue;
    }
    const FileEntry& f = manifest_.files[ref->fileIdx];
    int64_t length = std::max<int64_t>(chunkRange(f.size, chunkSize_, ref->chunkIdx).length, 0);
    size_t frameLen = kChunkHeaderLen + static_cast<size_t>(length);
    // Must precede taking the payload span, because resize may move the storage. The buffer is not
    // shrunk, so it can be longer than the frame; reusing it also overwrites the frame returned
    // before.
    if (buf.size() < frameLen) buf.resize(frameLen);
    std::span<uint8_t> payload(buf.data() + kChunkHeaderLen, static_cast<size_t>(length));

    Status read = [&]() -> Status {
      auto h = handles_.get(ref->fileIdx);
      if (!h) return fail(h.error());
      // Widened before multiplying: chunk 5000 at 1048576 bytes starts at 5242880000, which does
      // not fit in 32 bits.
      return (*h)->readFullAt(payload, static_cast<int64_t>(ref->chunkIdx) * chunkSize_);
    }();
    if (read) {
      auto hash = hashPayload(payload);
      if (hash) {
        // The payload was read directly behind the header's space; the header is filled last
        // because it carries the payload's hash.
        putChunkHeader(std::span<uint8_t, kChunkHeaderLen>(buf.data(), kChunkHeaderLen), ref->fileIdx,
                       ref->chunkIdx, static_cast<uint32_t>(length), *hash);
        return std::optional<OutChunk>(OutChunk{std::span<const uint8_t>(buf.data(), frameLen), *ref});
      }
      sched->nack(*ref, true);  // the digest itself failed: try again
      continue;
    }
    // Handles stay valid while held, so a read error is about the file
    // itself (gone, unreadable, shorter than at the walk): it fails.
    sched->nack(*ref, false);
    handles_.close(ref->fileIdx);
  }
  return std::optional<OutChunk>{};
}

std::chrono::steady_clock::time_point Sender::lastAckAt() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastAck_.load()));
}

bool Sender::onAck(const Ack& ack) {
  lastAck_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  auto sched = scheduler();
  if (!sched) return false;
  ChunkRef ref{ack.fileIdx, ack.chunkIdx};
  switch (ack.status) {
    case kAckOk: {
      if (!sched->ack(ref) || ack.fileIdx >= manifest_.files.size()) return false;
      const FileEntry& f = manifest_.files[ack.fileIdx];
      std::lock_guard lock(mu_);
      if (sched != sched_) return false;  // a have applied since: its counters start afresh
      bytesDone_ += chunkRange(f.size, chunkSize_, ack.chunkIdx).length;
      uint32_t& acked = fileAcked_[ack.fileIdx];
      acked++;
      if (acked == chunkCount(f.size, chunkSize_)) {
        filesDone_++;
        handles_.close(ack.fileIdx);
      }
      return false;
    }
    case kAckHashMismatch:
    case kAckRetry: {
      bool failedNow = !sched->nack(ref, true);
      if (failedNow) handles_.close(ack.fileIdx);
      return failedNow;
    }
    case kAckPaused:
      return false;
    case kAckProtocolError:
    case kAckFileFailed:
      sched->nack(ref, false);
      handles_.close(ack.fileIdx);
      return true;
  }
  return false;
}

int Sender::laneLost(int lane) {
  auto sched = scheduler();
  return sched ? sched->laneLost(lane) : 0;
}

bool Sender::done() const {
  auto sched = scheduler();
  return sched && sched->remaining() == 0;
}

std::map<uint32_t, std::string> Sender::failedFiles() const {
  auto sched = scheduler();
  return sched ? sched->failedFiles() : std::map<uint32_t, std::string>{};
}

std::vector<PathError> Sender::failedFileErrors() const {
  std::vector<PathError> out;
  for (const auto& [idx, reason] : failedFiles()) {
    // An index outside the manifest is still reported, with an empty path.
    out.push_back({idx < manifest_.files.size() ? manifest_.files[idx].path : std::string(), reason});
  }
  return out;
}

std::vector<ManifestPage> Sender::pages() const { return manifest_.pages(kPageSize); }

Progress Sender::progress() const {
  // One lock for all the counters, so bytes and files belong to the same moment.
  std::lock_guard lock(mu_);
  return {bytesDone_, bytesTotal_, filesDone_, static_cast<uint32_t>(manifest_.files.size())};
}

void Sender::close() { handles_.closeAll(); }

}  // namespace vormel::bulk
