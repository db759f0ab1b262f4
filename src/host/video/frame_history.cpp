#include "host/video/frame_history.h"

#include <nlohmann/json.hpp>

namespace vormel::host {
namespace {

// a is before b in sequence order (32-bit wrap-around).
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

Result<std::vector<uint32_t>> parseFrameNack(std::string_view text) {
  if (text.size() > kMaxNackText) return fail("frame-nack: too long");
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return fail("frame-nack: not a JSON object");
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || *type != "frame-nack") return fail("frame-nack: wrong type");
  auto seqs = j.find("seqs");
  if (seqs == j.end() || !seqs->is_array()) return fail("frame-nack: no seqs");
  if (seqs->size() > kMaxNackSeqs) return fail("frame-nack: too many seqs");
  std::vector<uint32_t> out;
  for (const auto& v : *seqs) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) return fail("frame-nack: bad seq");
    out.push_back(static_cast<uint32_t>(v.get<uint64_t>()));
  }
  return out;
}

void FrameHistory::add(Entry e) {
  if (e.data) bytes_ += e.data->size();
  entries_.push_back(std::move(e));
  while (entries_.size() > kMaxFrames) {
    if (entries_.front().data) bytes_ -= entries_.front().data->size();
    entries_.pop_front();
  }
  // Over the byte bound, the oldest kept pictures can no longer be resent.
  for (auto it = entries_.begin(); bytes_ > kMaxBytes && it != entries_.end(); ++it) {
    if (!it->data) continue;
    bytes_ -= it->data->size();
    it->data.reset();
  }
}

void FrameHistory::keyframe(uint32_t seq) {
  std::lock_guard lock(mu_);
  // Nothing before a keyframe is ever asked for again.
  entries_.clear();
  bytes_ = 0;
  haveKey_ = true;
  lastKey_ = seq;
  keyAsked_ = false;
  add({seq, Route::kWebSocket, nullptr});
}

void FrameHistory::sentOnChannel(uint32_t seq, FrameBytes data) {
  std::lock_guard lock(mu_);
  add({seq, Route::kChannel, std::move(data)});
}

void FrameHistory::sentOnWebSocket(uint32_t seq) {
  std::lock_guard lock(mu_);
  add({seq, Route::kWebSocket, nullptr});
}

void FrameHistory::dropped(uint32_t seq) {
  std::lock_guard lock(mu_);
  // A picture already recorded (one evicted from the WebSocket's slot
  // after it was queued) is marked; a new one is added.
  if (!entries_.empty() && !before(entries_.back().seq, seq)) {
    uint32_t offset = seq - entries_.front().seq;
    if (!before(seq, entries_.front().seq) && offset < entries_.size()) {
      Entry& e = entries_[offset];
      if (e.data) bytes_ -= e.data->size();
      e.data.reset();
      e.route = Route::kDropped;
    }
    return;
  }
  add({seq, Route::kDropped, nullptr});
}

FrameHistory::Answer FrameHistory::answerNack(std::span<const uint32_t> seqs) {
  std::lock_guard lock(mu_);
  Answer a;
  bool lost = false;
  for (uint32_t seq : seqs) {
    // Before the newest keyframe: the viewer moves on with that keyframe.
    if (!haveKey_ || entries_.empty() || before(seq, lastKey_)) continue;
    // Not sent yet: a confused viewer, nothing to do.
    if (before(entries_.back().seq, seq)) continue;
    // Entries are consecutive from the front (every picture is recorded).
    uint32_t offset = seq - entries_.front().seq;
    if (before(seq, entries_.front().seq) || offset >= entries_.size() || entries_[offset].seq != seq) {
      lost = true;  // forgotten: too old to be kept
      continue;
    }
    const Entry& e = entries_[offset];
    if (e.route == Route::kChannel && e.data) {
      a.resend.push_back(e.data);
    } else if (e.route != Route::kWebSocket) {
      lost = true;
    }
  }
  if (lost && !keyAsked_) {
    keyAsked_ = true;
    a.keyframe = true;
    keyWanted_.store(true);
  }
  return a;
}

}  // namespace vormel::host
