// Many sockets waited on by one thread: a connection that is idle, or that
// waits for its peer, hands its socket to the poller and holds no thread of
// its own. When the socket becomes readable (or its deadline passes) the
// poller runs what it was given on one of a few worker threads, which reads
// what has arrived without blocking and hands the socket back.
//
// Threads: one epoll thread and a fixed number of workers, started by
// start() and joined by stop() (or the destructor). A watch fires once;
// callbacks run on the workers and may watch again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace vormel::net {

class Poller {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;
  enum class Event {
    kReadable,  // data, end of stream or an error waits on the socket
    kDeadline,  // the deadline passed first
    kStopped,   // the poller stops: clean up, do not watch again
  };
  using Callback = std::function<void(Event)>;

  static Result<std::unique_ptr<Poller>> start(size_t workers);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Runs ready once, on a worker: when fd is readable, when deadline passes
  // (time_point{}: never), or with kStopped when the poller stops. fd -1
  // waits for the deadline only. The caller keeps fd open until ready runs
  // or cancel() succeeds; one watch per fd at a time.
  Id watch(int fd, Clock::time_point deadline, Callback ready);
  // Forgets a watch that has not fired: true when its callback will not
  // run, false when it has run or is about to.
  bool cancel(Id id);
  // Every watch left gets kStopped; then the threads are joined. Watches
  // made during or after the stop get kStopped at once.
  void stop();

  size_t watching() const;

 private:
  struct Impl;
  explicit Poller(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vormel::net
