// The host services: the process-wide timers run on the services' clock,
// are found through the installed services, and all end at stop.
#include <gtest/gtest.h>

#include <array>

#include "host/services.h"
#include "host/session.h"
#include "protocol/secure_channel.h"
#include "support/manual_clock.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;

// Transfer sessions' own time, moved ahead to make them due.
class JumpingTransferClock final : public TransferClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now() + offset.load(); }
  void waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 std::stop_token stop) override {
    cv.wait_until(lock, stop, deadline, [] { return false; });
  }
  std::atomic<std::chrono::seconds> offset{0s};
};

std::shared_ptr<Session> newSession() {
  auto [a, b] = testing::PipeConn::makePair();
  std::array<uint8_t, 32> shared{};
  std::array<uint8_t, 16> n{};
  return std::make_shared<Session>(std::move(*protocol::newSecureChannel(std::move(a), shared, "", n, n, false)),
                                   false);
}

// The display coalescer's thread always waits on the services' clock: every
// count of waiters below includes it.
constexpr size_t kCoalescer = 1;

struct InstalledServices : ::testing::Test {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<Services> sv = std::make_shared<Services>(clock);
  std::shared_ptr<JumpingTransferClock> transferTime = std::make_shared<JumpingTransferClock>();
  void SetUp() override {
    useServices(sv);
    setTransferClock(transferTime);
  }
  void TearDown() override {
    setTransferClock(nullptr);
    useServices(nullptr);
  }
};

TEST_F(InstalledServices, TransferExpiryTicksOnTheServicesClock) {
  const size_t before = transferSessionCount();
  auto ts = createDownloadSession({{"f", 1}}, {"/etc/hostname"}, nullptr);
  EXPECT_EQ(transferSessionCount(), before + 1);
  clock->waitForWaiters(kCoalescer + 1);  // the expiry timer started with the session
  transferTime->offset = kTransferLifetime + 1s;
  clock->advance(1s);
  clock->waitForWaiters(kCoalescer + 1);  // one tick done
  EXPECT_EQ(getTransferSession(ts->id), nullptr);
}

TEST_F(InstalledServices, InputSourcePushFollowsTheToggleAfterItsDelay) {
  auto s = newSession();
  sv->ime().schedule(s);
  clock->waitForWaiters(kCoalescer + 1);
  clock->advance(kIMEFollowUp - 1ms);
  clock->waitForWaiters(kCoalescer + 1);
  EXPECT_EQ(s->writeQueues().writeChSize(), 0u);
  clock->advance(1ms);
  sv->ime().join();  // the push ends its thread
  EXPECT_EQ(s->writeQueues().writeChSize(), 1u);
  // A session gone before the delay is over gets nothing, and nothing fails.
  auto gone = newSession();
  sv->ime().schedule(gone);
  gone.reset();
  clock->advance(kIMEFollowUp);
  sv->ime().join();
}

TEST_F(InstalledServices, StopWakesPendingTimersAndNothingStartsAfterwards) {
  EXPECT_EQ(globalShells(), sv->shells());
  auto s = newSession();
  createDownloadSession({{"f", 1}}, {"/etc/hostname"}, nullptr);
  sv->ime().schedule(s);
  const uint64_t gen = sv->shells()->cancelGrace();
  sv->shells()->armGrace(kShellGrace, gen);
  clock->waitForWaiters(kCoalescer + 3);
  // The manual clock never reaches any deadline: only the stop can end
  // these waits, and stop returns once every thread has been joined.
  sv->stop();
  sv->ime().schedule(s);
  sv->transfers().start();
  sv->shells()->armGrace(kShellGrace, gen);
  EXPECT_FALSE(sv->shells()->graceArmed());
  clock->advance(1h);
  sv->stop();  // idempotent
  EXPECT_EQ(s->writeQueues().writeChSize(), 0u);
  useServices(nullptr);
  EXPECT_EQ(globalShells(), nullptr);
}

}  // namespace
}  // namespace vormel::host
