#include "net/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/task.h"

namespace vormel::net {

struct Poller::Impl {
  struct Watch {
    int fd;
    Clock::time_point deadline;
    Callback ready;
  };

  UniqueFd epoll;
  UniqueFd wake;  // an eventfd, registered with data 0
  mutable std::mutex mu;
  std::unordered_map<Id, Watch> watches;          // under mu
  std::set<std::pair<Clock::time_point, Id>> timers;  // under mu: watches with a deadline
  Id nextId = 1;                                  // under mu; 0 is the wake fd
  bool stopping = false;                          // under mu

  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<std::pair<Callback, Event>> queue;  // under queueMu
  bool draining = false;                        // under queueMu: workers leave once the queue is empty
  size_t activeWorkers = 0;                     // under queueMu

  std::jthread loop;
  std::vector<std::jthread> workers;

  // Runs cb on a worker, or here once every worker has left.
  void post(Callback cb, Event e) {
    {
      std::lock_guard lock(queueMu);
      if (activeWorkers > 0) {
        queue.emplace_back(std::move(cb), e);
        cb = nullptr;
      }
    }
    if (cb) return cb(e);
    queueCv.notify_one();
  }

  void poke() const {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Under mu: takes a watch out of the tables and the epoll set.
  Callback takeLocked(std::unordered_map<Id, Watch>::iterator it) {
    Watch& w = it->second;
    if (w.fd >= 0) (void)::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, w.fd, nullptr);
    if (w.deadline != Clock::time_point{}) timers.erase({w.deadline, it->first});
    Callback cb = std::move(w.ready);
    watches.erase(it);
    return cb;
  }

  void run(std::stop_token stop) {
    std::vector<epoll_event> events(256);
    std::vector<std::pair<Callback, Event>> fired;
    while (!stop.stop_requested()) {
      int timeoutMs = -1;
      {
        std::lock_guard lock(mu);
        if (!timers.empty()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
          timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
        }
      }
      const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), timeoutMs);
      if (n < 0 && errno != EINTR) break;
      {
        std::lock_guard lock(mu);
        for (int i = 0; i < n; ++i) {
          const Id id = events[i].data.u64;
          if (id == 0) {
            uint64_t v;
            (void)!::read(wake.get(), &v, sizeof v);
            continue;
          }
          auto it = watches.find(id);
          if (it != watches.end()) fired.emplace_back(takeLocked(it), Event::kReadable);
        }
        const auto now = Clock::now();
        while (!timers.empty() && timers.begin()->first <= now) {
          auto it = watches.find(timers.begin()->second);
          fired.emplace_back(takeLocked(it), Event::kDeadline);
        }
      }
      for (auto& [cb, e] : fired) post(std::move(cb), e);
      fired.clear();
    }
  }

  void work() {
    for (;;) {
      std::pair<Callback, Event> job;
      {
        std::unique_lock lock(queueMu);
        queueCv.wait(lock, [&] { return !queue.empty() || draining; });
        if (queue.empty()) {
          --activeWorkers;
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
      }
      job.first(job.second);
    }
  }
};

Poller::Poller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Poller>> Poller::start(size_t workers) {
  auto impl = std::make_unique<Impl>();
  impl->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!impl->epoll) return fail(posixError("epoll_create1", errno));
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return fail(posixError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(impl->epoll.get(), EPOLL_CTL_ADD, impl->wake.get(), &ev) != 0) {
    return fail(posixError("epoll_ctl", errno));
  }
  Impl* raw = impl.get();
  impl->activeWorkers = std::max<size_t>(workers, 1);
  impl->loop = std::jthread(guarded("poller", [raw](std::stop_token st) { raw->run(st); }));
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
    impl->workers.emplace_back(guarded("poller worker", [raw] { raw->work(); }));
  }
  return std::unique_ptr<Poller>(new Poller(std::move(impl)));
}

Poller::~Poller() { stop(); }

Poller::Id Poller::watch(int fd, Clock::time_point deadline, Callback ready) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  if (m.stopping) {
    lock.unlock();
    m.post(std::move(ready), Event::kStopped);
    return 0;
  }
  const Id id = m.nextId++;
  if (fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(m.epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      // Not watchable (closed under us): what it waits for will never come.
      lock.unlock();
      m.post(std::move(ready), Event::kReadable);
      return 0;
    }
  }
  const bool earliest = deadline != Clock::time_point{} && (m.timers.empty() || deadline < m.timers.begin()->first);
  m.watches.emplace(id, Impl::Watch{fd, deadline, std::move(ready)});
  if (deadline != Clock::time_point{}) m.timers.emplace(deadline, id);
  lock.unlock();
  if (earliest) m.poke();
  return id;
}

bool Poller::cancel(Id id) {
  Impl& m = *impl_;
  Callback cb;
  {
    std::lock_guard lock(m.mu);
    auto it = m.watches.find(id);
    if (it == m.watches.end()) return false;
    cb = m.takeLocked(it);
  }
  return true;  // cb is dropped here, outside the lock
}

void Poller::stop() {
  Impl& m = *impl_;
  std::vector<Callback> left;
  {
    std::lock_guard lock(m.mu);
    if (m.stopping) return;
    m.stopping = true;
    for (auto it = m.watches.begin(); it != m.watches.end();) left.push_back(m.takeLocked(it++));
  }
  m.loop.request_stop();
  m.poke();
  if (m.loop.joinable()) m.loop.join();
  for (auto& cb : left) m.post(std::move(cb), Event::kStopped);
  {
    std::lock_guard lock(m.queueMu);
    m.draining = true;
  }
  m.queueCv.notify_all();
  for (auto& w : m.workers) {
    if (w.joinable()) w.join();
  }
}

size_t Poller::watching() const {
  std::lock_guard lock(impl_->mu);
  return impl_->watches.size();
}

}  // namespace vormel::net
