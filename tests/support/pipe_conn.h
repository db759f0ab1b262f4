// An in-memory MessageConn pair for tests: what one end writes, the other
// reads, whole messages in order.
//
// Writes never block (the queues are unbounded), so write deadlines are
// stored but never fire. Reads wait for a message, the read deadline, or a
// close. close() on either end ends the pair: the closing end's reads and
// writes fail at once; the other end still reads what was already queued
// for it, then fails, and its writes fail. Safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "net/message_conn.h"
#include "net/websocket.h"

namespace vormel::testing {

class PipeConn : public net::MessageConn {
 public:
  Result<net::Message> readMessage() override {
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->closed[side_]) return fail("pipe: use of closed connection");
      auto& q = s_->queue[side_];
      if (!q.empty()) {
        net::Message m = std::move(q.front());
        q.pop_front();
        return m;
      }
      if (s_->closed[1 - side_]) return fail("pipe: peer closed");
      auto deadline = s_->readDeadline[side_];
      if (deadline == Clock::time_point{}) {
        s_->cv.wait(lock);
      } else if (Clock::now() >= deadline) {
        return fail(Error("pipe: read deadline exceeded", &net::kTimeoutError));
      } else {
        s_->cv.wait_until(lock, deadline);
      }
    }
  }

  Status writeMessage(int type, std::span<const std::span<const uint8_t>> parts) override {
    net::Message m;
    m.type = type;
    size_t total = 0;
    for (auto p : parts) total += p.size();
    m.data.reserve(total);
    for (auto p : parts) m.data.insert(m.data.end(), p.begin(), p.end());
    std::lock_guard lock(s_->mu);
    if (s_->closed[side_]) return fail("pipe: use of closed connection");
    if (s_->closed[1 - side_]) return fail("pipe: peer closed");
    s_->queue[1 - side_].push_back(std::move(m));
    ++s_->written[side_];
    s_->cv.notify_all();
    return {};
  }
  using net::MessageConn::writeMessage;

  void close() override {
    std::lock_guard lock(s_->mu);
    s_->closed[side_] = true;
    s_->cv.notify_all();
  }

  void setReadDeadline(Clock::time_point t) override {
    std::lock_guard lock(s_->mu);
    s_->readDeadline[side_] = t;
    s_->cv.notify_all();
  }
  void setWriteDeadline(Clock::time_point t) override {
    std::lock_guard lock(s_->mu);
    s_->writeDeadline[side_] = t;
  }

  // Observations for tests.
  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed[side_];
  }
  size_t messagesWritten() const {
    std::lock_guard lock(s_->mu);
    return s_->written[side_];
  }

  static std::pair<std::unique_ptr<PipeConn>, std::unique_ptr<PipeConn>> makePair() {
    auto s = std::make_shared<Shared>();
    return {std::unique_ptr<PipeConn>(new PipeConn(s, 0)),
            std::unique_ptr<PipeConn>(new PipeConn(s, 1))};
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<net::Message> queue[2];  // queue[i]: messages for side i to read
    bool closed[2] = {false, false};
    size_t written[2] = {0, 0};
    Clock::time_point readDeadline[2] = {};
    Clock::time_point writeDeadline[2] = {};
  };

  PipeConn(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}

  std::shared_ptr<Shared> s_;
  int side_;
};

}  // namespace vormel::testing
