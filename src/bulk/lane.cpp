#include "bulk/lane.h"

#include <chrono>
#include <condition_variable>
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

constexpr auto kIdlePoll = std::chrono::milliseconds(2);

// State shared by a sending lane's loop and its acknowledgement reader.
struct SendLaneState {
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false;
  int unacked = 0;
  std::optional<Error> err;  // the reader's end, first one kept
  bool cancelled = false;    // ctx ended (set by the stop callback)
};

}  // namespace

Status runSenderLane(const Context& ctx, Conn& conn, int lane, Sender& sender, int window) {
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
      st.cv.notify_all();
    }
  }));

  // Called without st.mu: the reader may need it to finish.
  auto endWith = [&](Error e) -> Status {
    (void)conn.close();
    reader.join();
    sender.laneLost(lane);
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
    auto next = sender.nextChunk(lane, buf);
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
        st.unacked++;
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

Status runReceiverLane(const Context& ctx, Conn& conn, Receiver& receiver) {
  std::stop_callback onCancel(ctx.token(), [&] { (void)conn.close(); });
  while (true) {
    if (ctx.done()) return {};
    auto msg = conn.readMessage();
    if (!msg) return {};  // the lane went away (or ctx closed it)
    auto frame = decodeChunk(*msg);
    if (!frame) return fail(frame.error());
    AckStatus status = receiver.handleChunk(*frame);
    auto ack = encodeAck({status, frame->fileIdx, frame->chunkIdx});
    if (auto w = conn.writeMessage(ack); !w) return fail(w.error());
    if (status == kAckProtocolError) return fail(errLaneProtocol());
  }
}

}  // namespace vormel::bulk
