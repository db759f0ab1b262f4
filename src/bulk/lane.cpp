#include "bulk/lane.h"

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "bulk/errors.h"
#include "bulk/receiver.h"
#include "bulk/sender.h"
#include "base/task.h"

namespace vormel::bulk {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdlePoll = std::chrono::milliseconds(2);

// Gives up on a silent peer: a thread that sleeps until the silence bound
// counted from the latest progress and, when nothing happened meanwhile,
// calls expire once and ends. progressAt returns the time of the latest
// progress, or nullopt while the lane is busy with its own work (which
// counts as progress when it ends). Stops with the lane (destructor).
class SilenceWatch {
 public:
  SilenceWatch(std::chrono::milliseconds silence, std::function<std::optional<Clock::time_point>()> progressAt,
               std::function<void()> expire) {
    if (silence <= std::chrono::milliseconds::zero()) return;
    thread_ = std::jthread(guarded("bulk lane silence watch", [=, this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      while (!stop.stop_requested()) {
        const auto now = Clock::now();
        auto at = progressAt();
        const auto deadline = (at ? *at : now) + silence;
        if (at && now >= deadline) {
          lock.unlock();
          expire();
          return;
        }
        cv_.wait_until(lock, stop, deadline, [] { return false; });
      }
    }));
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// State shared by a sending lane's loop and its acknowledgement reader.
struct SendLaneState {
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false;
  int unacked = 0;
  std::optional<Error> err;  // the reader's end, first one kept
  bool cancelled = false;    // ctx ended (set by the stop callback)
  // The peer's silence: the last acknowledgement on this lane, or when the
  // lane began to wait for one; busy while the loop reads a chunk from disk.
  Clock::time_point heard = Clock::now();
  bool busy = false;
  bool silent = false;  // the silence watch ended the lane
};

}  // namespace

Error errNoProgress(std::chrono::milliseconds silence) {
  const auto ms = silence.count();
  std::string bound = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
  return Error(fmt::format("{} for {}", kErrNoProgress.name, bound), &kErrNoProgress);
}

Status runSenderLane(const Context& ctx, Conn& conn, int lane, Sender& sender, int window,
                     std::chrono::milliseconds silence) {
  if (window <= 0) window = kSenderWindow;
  SendLaneState st;
  std::vector<uint8_t> buf(kChunkHeaderLen + sender.chunkSize());

  // Cancelling the context closes the connection, so the reader (and a
  // write in progress) stops, and wakes the loop.
  std::stop_callback onCancel(ctx.token(), [&] {
    {
      // Marked before the close, so that the reader's resulting read error
      // is never taken for the lane's cause.
      std::lock_guard lock(st.mu);
      st.cancelled = true;
      st.cv.notify_all();
    }
    (void)conn.close();
  });

  std::jthread reader(guarded("bulk lane reader", [&] {
    auto post = [&](Error e) {
      std::lock_guard lock(st.mu);
      if (!st.err) st.err = std::move(e);
      st.cv.notify_all();
    };
    while (true) {
      auto msg = conn.readMessage();
      if (!msg) return post(msg.error());
      auto ack = decodeAck(*msg);
      if (!ack) return post(errBadFrame());
      if (ack->status == kAckPaused) {
        std::lock_guard lock(st.mu);
        st.paused = true;
      }
      sender.onAck(*ack);
      std::lock_guard lock(st.mu);
      if (st.unacked > 0) st.unacked--;
      st.heard = Clock::now();
      st.cv.notify_all();
    }
  }));

  // Acknowledgements owed to this lane are measured on this lane; with none
  // owed the lane waits for the job, and any acknowledgement counts.
  SilenceWatch watch(
      silence,
      [&]() -> std::optional<Clock::time_point> {
        std::lock_guard lock(st.mu);
        if (st.busy) return std::nullopt;
        return st.unacked > 0 ? st.heard : std::max(st.heard, sender.lastAckAt());
      },
      [&] {
        {
          std::lock_guard lock(st.mu);
          st.silent = true;
          if (!st.err) st.err = errNoProgress(silence);
          st.cv.notify_all();
        }
        (void)conn.close();  // ends a write in progress and the reader
      });

  // Called without st.mu: the reader may need it to finish. A lane the
  // silence watch ended says so, whatever the closed connection caused.
  auto endWith = [&](Error e) -> Status {
    (void)conn.close();
    reader.join();
    sender.laneLost(lane);
    {
      std::lock_guard lock(st.mu);
      if (st.silent) e = errNoProgress(silence);
    }
    return fail(std::move(e));
  };

  // Everything acknowledged: the lane did its work, whatever the
  // connection does next (the receiver may close it as soon as the job
  // completes, before this loop looks again).
  auto finished = [&] {
    std::lock_guard lock(st.mu);
    return st.unacked == 0 && sender.done();
  };
  auto finish = [&]() -> Status {
    (void)conn.close();
    reader.join();
    return {};
  };

  while (true) {
    if (finished()) return finish();
    std::optional<Error> stop;
    {
      std::lock_guard lock(st.mu);
      if (st.cancelled || ctx.done()) {
        stop = Context::err();
      } else if (st.err) {
        stop = *st.err;
      } else if (st.paused) {
        stop = errReceiverPaused();
      }
    }
    if (stop) return endWith(std::move(*stop));
    // Reading the disk is our time, not the peer's: the silence so far is
    // moved on by as long as the read took.
    const auto readFrom = Clock::now();
    {
      std::lock_guard lock(st.mu);
      st.busy = true;
    }
    auto next = sender.nextChunk(lane, buf);
    {
      std::lock_guard lock(st.mu);
      st.busy = false;
      st.heard += Clock::now() - readFrom;
    }
    if (!next) return endWith(next.error());
    if (*next) {
      {
        std::unique_lock lock(st.mu);
        st.cv.wait(lock, [&] { return st.unacked < window || st.err || st.cancelled || st.paused; });
        if (st.cancelled) {
          lock.unlock();
          return endWith(Context::err());
        }
        if (st.err) {
          Error e = *st.err;
          lock.unlock();
          return endWith(std::move(e));
        }
        if (st.paused) {
          lock.unlock();
          return endWith(errReceiverPaused());
        }
        if (st.unacked++ == 0) st.heard = Clock::now();
      }
      if (auto w = conn.writeMessage((*next)->frame); !w) return endWith(w.error());
      continue;
    }
    if (finished()) return finish();
    std::unique_lock lock(st.mu);
    // Work may come back from other lanes' failures: look again shortly.
    st.cv.wait_for(lock, kIdlePoll, [&] { return st.err.has_value() || st.cancelled || st.paused; });
  }
}

Status runReceiverLane(const Context& ctx, Conn& conn, Receiver& receiver, std::chrono::milliseconds silence) {
  std::stop_callback onCancel(ctx.token(), [&] { (void)conn.close(); });
  struct {
    std::mutex mu;
    Clock::time_point heard = Clock::now();
    bool busy = false;    // storing a chunk: our disk, not the peer
    bool silent = false;  // the silence watch closed the connection
  } st;
  // A lane left idle while its peer sends on other lanes is not silent:
  // chunks on any lane of the receiver count.
  SilenceWatch watch(
      silence,
      [&]() -> std::optional<Clock::time_point> {
        std::lock_guard lock(st.mu);
        if (st.busy) return std::nullopt;
        return std::max(st.heard, receiver.lastChunkAt());
      },
      [&] {
        {
          std::lock_guard lock(st.mu);
          st.silent = true;
        }
        (void)conn.close();
      });
  auto silent = [&] {
    std::lock_guard lock(st.mu);
    return st.silent;
  };
  auto setBusy = [&](bool busy) {
    std::lock_guard lock(st.mu);
    st.busy = busy;
    st.heard = Clock::now();
  };
  while (true) {
    if (ctx.done()) return {};
    auto msg = conn.readMessage();
    if (!msg) {
      if (silent() && !ctx.done()) return fail(errNoProgress(silence));
      return {};  // the lane went away (or ctx closed it)
    }
    auto frame = decodeChunk(*msg);
    if (!frame) return fail(frame.error());
    setBusy(true);
    AckStatus status = receiver.handleChunk(*frame);
    setBusy(false);
    auto ack = encodeAck({status, frame->fileIdx, frame->chunkIdx});
    if (auto w = conn.writeMessage(ack); !w) {
      if (silent() && !ctx.done()) return fail(errNoProgress(silence));
      return fail(w.error());
    }
    if (status == kAckProtocolError) return fail(errLaneProtocol());
  }
}

}  // namespace vormel::bulk
