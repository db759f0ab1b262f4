#include "bulk/sender.h"

#include <fcntl.h>

#include <algorithm>

namespace vormel::bulk {

Sender::Sender(std::string jobID, Manifest manifest, uint32_t chunkSize, Resolver resolve)
    : jobID_(std::move(jobID)),
      manifest_(std::move(manifest)),
      chunkSize_(chunkSize),
      handles_(kHandleBudget, [this, resolve = std::move(resolve)](uint32_t idx) -> Result<FileRef> {
        if (idx >= manifest_.Files.size()) return fail("bulk: no such file");
        std::string path = resolve(manifest_.Files[idx]);
        return openLeaf(path, O_RDONLY, 0);
      }) {
  for (const FileEntry& f : manifest_.Files) bytesTotal_ += std::max<int64_t>(f.Size, 0);
}

Sender::~Sender() { Close(); }

std::shared_ptr<Scheduler> Sender::scheduler() const {
  std::lock_guard lock(mu_);
  return sched_;
}

void Sender::ApplyHave(const Have& have) {
  auto sched = std::make_shared<Scheduler>(manifest_.Files, chunkSize_, have);
  HaveIndex index(have);
  std::lock_guard lock(mu_);
  sched_ = std::move(sched);
  bytesDone_ = 0;
  filesDone_ = 0;
  fileAcked_.clear();
  for (const FileEntry& f : manifest_.Files) {
    uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(ChunkCount(f.Size, chunkSize_), UINT32_MAX));
    if (index.FileDone(f.Idx)) {
      bytesDone_ += std::max<int64_t>(f.Size, 0);
      filesDone_++;
      fileAcked_[f.Idx] = c;
      continue;
    }
    auto bm = index.FileBitmap(f.Idx, c);
    if (!bm || !*bm) continue;
    fileAcked_[f.Idx] = (*bm)->Count();
    for (uint32_t i = 0; i < c; ++i) {
      if ((*bm)->Test(i)) bytesDone_ += ChunkRange(f.Size, chunkSize_, i).Length;
    }
  }
}

Result<std::optional<OutChunk>> Sender::NextChunk(int lane, std::vector<uint8_t>& buf) {
  auto sched = scheduler();
  if (!sched) return std::optional<OutChunk>{};
  while (auto ref = sched->Next(lane)) {
    if (ref->FileIdx >= manifest_.Files.size()) {
      sched->Nack(*ref, false);
      continue;
    }
    const FileEntry& f = manifest_.Files[ref->FileIdx];
    int64_t length = std::max<int64_t>(ChunkRange(f.Size, chunkSize_, ref->ChunkIdx).Length, 0);
    size_t frameLen = kChunkHeaderLen + static_cast<size_t>(length);
    if (buf.size() < frameLen) buf.resize(frameLen);
    std::span<uint8_t> payload(buf.data() + kChunkHeaderLen, static_cast<size_t>(length));

    Status read = [&]() -> Status {
      auto h = handles_.Get(ref->FileIdx);
      if (!h) return fail(h.error());
      return (*h)->ReadFullAt(payload, static_cast<int64_t>(ref->ChunkIdx) * chunkSize_);
    }();
    if (read) {
      auto hash = hashPayload(payload);
      if (hash) {
        putChunkHeader(std::span<uint8_t, kChunkHeaderLen>(buf.data(), kChunkHeaderLen), ref->FileIdx,
                       ref->ChunkIdx, static_cast<uint32_t>(length), *hash);
        return std::optional<OutChunk>(OutChunk{std::span<const uint8_t>(buf.data(), frameLen), *ref});
      }
      sched->Nack(*ref, true);  // the digest itself failed: try again
      continue;
    }
    // Handles stay valid while held, so a read error is about the file
    // itself (gone, unreadable, shorter than at the walk): it fails.
    sched->Nack(*ref, false);
    handles_.Close(ref->FileIdx);
  }
  return std::optional<OutChunk>{};
}

bool Sender::OnAck(const Ack& ack) {
  auto sched = scheduler();
  if (!sched) return false;
  ChunkRef ref{ack.FileIdx, ack.ChunkIdx};
  switch (ack.Status) {
    case AckOK: {
      if (!sched->Ack(ref) || ack.FileIdx >= manifest_.Files.size()) return false;
      const FileEntry& f = manifest_.Files[ack.FileIdx];
      std::lock_guard lock(mu_);
      if (sched != sched_) return false;  // a have applied since: its counters start afresh
      bytesDone_ += ChunkRange(f.Size, chunkSize_, ack.ChunkIdx).Length;
      uint32_t& acked = fileAcked_[ack.FileIdx];
      acked++;
      if (acked == ChunkCount(f.Size, chunkSize_)) {
        filesDone_++;
        handles_.Close(ack.FileIdx);
      }
      return false;
    }
    case AckHashMismatch:
    case AckRetry: {
      bool failedNow = !sched->Nack(ref, true);
      if (failedNow) handles_.Close(ack.FileIdx);
      return failedNow;
    }
    case AckPaused:
      return false;
    case AckProtocolError:
    case AckFileFailed:
      sched->Nack(ref, false);
      handles_.Close(ack.FileIdx);
      return true;
  }
  return false;
}

int Sender::LaneLost(int lane) {
  auto sched = scheduler();
  return sched ? sched->LaneLost(lane) : 0;
}

bool Sender::Done() const {
  auto sched = scheduler();
  return sched && sched->Remaining() == 0;
}

std::map<uint32_t, std::string> Sender::FailedFiles() const {
  auto sched = scheduler();
  return sched ? sched->FailedFiles() : std::map<uint32_t, std::string>{};
}

std::vector<PathError> Sender::FailedFileErrors() const {
  std::vector<PathError> out;
  for (const auto& [idx, reason] : FailedFiles()) {
    out.push_back({idx < manifest_.Files.size() ? manifest_.Files[idx].Path : std::string(), reason});
  }
  return out;
}

std::vector<ManifestPage> Sender::Pages() const { return manifest_.Pages(kPageSize); }

Progress Sender::Progress() const {
  std::lock_guard lock(mu_);
  return {bytesDone_, bytesTotal_, filesDone_, static_cast<uint32_t>(manifest_.Files.size())};
}

void Sender::Close() { handles_.CloseAll(); }

}  // namespace vormel::bulk
