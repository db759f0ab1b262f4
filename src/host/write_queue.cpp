#include "host/write_queue.h"

namespace vormel::host {

bool WriteQueues::pushControl(WsWriteJob job, Clock::duration timeout) {
  std::unique_lock lock(mu_);
  bool room = cv_.wait_for(lock, timeout, [&] { return closed_ || writeCh_.size() < kWriteChCapacity; });
  if (!room || closed_) return false;
  writeCh_.push_back(std::move(job));
  lock.unlock();
  // Producers and the writer wait on the same variable, so waking just one could pick a thread
  // whose condition still fails.
  cv_.notify_all();
  return true;
}

bool WriteQueues::pushWait(WsWriteJob job, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return closed_ || writeCh_.size() < kWriteChCapacity; });
  // Stop is checked again after the wait, so a job is refused even when there is room.
  if (closed_ || stop.stop_requested()) return false;
  writeCh_.push_back(std::move(job));
  lock.unlock();
  cv_.notify_all();
  return true;
}

bool WriteQueues::discardPFrame() {
  std::lock_guard lock(mu_);
  if (pFrameCh_.empty()) return false;
  pFrameCh_.clear();
  return true;
}

bool WriteQueues::tryPushPFrame(WsWriteJob job) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || pFrameCh_.size() >= kPFrameChCapacity) return false;
    pFrameCh_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

bool WriteQueues::pushAudio(WsWriteJob job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (audioCh_.size() >= kAudioChCapacity) {
      audioCh_.pop_front();
      ++audioDropped_;
    }
    audioCh_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

std::optional<WsWriteJob> WriteQueues::pop(Clock::time_point until) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until,
                 [&] { return closed_ || !writeCh_.empty() || !pFrameCh_.empty() || !audioCh_.empty(); });
  if (closed_) return std::nullopt;
  std::deque<WsWriteJob>* media = !audioCh_.empty() ? &audioCh_ : !pFrameCh_.empty() ? &pFrameCh_ : nullptr;
  std::deque<WsWriteJob>* from = nullptr;
  if (!writeCh_.empty() && media != nullptr) {
    from = (rng_() & 1) ? &writeCh_ : media;
  } else if (!writeCh_.empty()) {
    from = &writeCh_;
  } else if (media != nullptr) {
    from = media;
  } else {
    return std::nullopt;
  }
  WsWriteJob job = std::move(from->front());
  from->pop_front();
  lock.unlock();
  cv_.notify_all();
  return job;
}

void WriteQueues::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    writeCh_.clear();
    pFrameCh_.clear();
    audioCh_.clear();
  }
  cv_.notify_all();
}

bool WriteQueues::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void WriteQueues::wakeAll() { cv_.notify_all(); }

size_t WriteQueues::writeChSize() const {
  std::lock_guard lock(mu_);
  return writeCh_.size();
}

size_t WriteQueues::pFrameChSize() const {
  std::lock_guard lock(mu_);
  return pFrameCh_.size();
}

size_t WriteQueues::audioChSize() const {
  std::lock_guard lock(mu_);
  return audioCh_.size();
}

uint64_t WriteQueues::audioDropped() const {
  std::lock_guard lock(mu_);
  return audioDropped_;
}

}  // namespace vormel::host
