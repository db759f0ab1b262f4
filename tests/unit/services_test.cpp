// The host services: the process-wide timers run on the services' clock,
// sessions reach them through their host's context, and all end at stop.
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

std::shared_ptr<Session> newSession(const HostContext& host) {
  auto [a, b] = testing::PipeConn::makePair();
  std::array<uint8_t, 32> shared{};
  std::array<uint8_t, 16> n{};
  return std::make_shared<Session>(host, std::move(*protocol::newSecureChannel(std::move(a), shared, "", n, n, false)),
                                   false);
}

// The display coalescer's thread always waits on the services' clock: every
// count of waiters below includes it.
constexpr size_t kCoalescer = 1;

// The services of a host whose clock moves only when the test says.
struct InstalledServices : ::testing::Test {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  const Desktop desktop;  // no capture, no terminal
  std::shared_ptr<Services> sv = std::make_shared<Services>(desktop, clock);
  HostContext host = [this] {
    HostContext h;
    h.clock = clock;
    h.services = sv;
    return h;
  }();
};

TEST_F(InstalledServices, TransferExpiryTicksOnTheServicesClock) {
  const size_t before = transferSessionCount();
  auto ts = createDownloadSession(host, {{"f", 1}}, {"/etc/hostname"}, nullptr);
  EXPECT_EQ(transferSessionCount(), before + 1);
  clock->waitForWaiters(kCoalescer + 1);  // the expiry timer started with the session
  clock->advance(kTransferLifetime + 1s);
  clock->waitForWaiters(kCoalescer + 1);  // one tick done
  EXPECT_EQ(getTransferSession(ts->id), nullptr);
}

TEST_F(InstalledServices, InputSourcePushFollowsTheToggleAfterItsDelay) {
  auto s = newSession(host);
  sv->ime().schedule(s);
  clock->waitForWaiters(kCoalescer + 1);
  clock->advance(kIMEFollowUp - 1ms);
  clock->waitForWaiters(kCoalescer + 1);
  EXPECT_EQ(s->writeQueues().writeChSize(), 0u);
  clock->advance(1ms);
  sv->ime().join();  // the push ends its thread
  EXPECT_EQ(s->writeQueues().writeChSize(), 1u);
  // A session gone before the delay is over gets nothing, and nothing fails.
  auto gone = newSession(host);
  sv->ime().schedule(gone);
  gone.reset();
  clock->advance(kIMEFollowUp);
  sv->ime().join();
}

TEST_F(InstalledServices, StopWakesPendingTimersAndNothingStartsAfterwards) {
  auto s = newSession(host);
  startShellFeature(*s, false);
  EXPECT_EQ(s->state<ShellSessionState>().shells, sv->shells()) << "a session's shells are its host's";
  createDownloadSession(host, {{"f", 1}}, {"/etc/hostname"}, nullptr);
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
  // A host without services has no shells.
  const HostContext none;
  auto bare = newSession(none);
  startShellFeature(*bare, false);
  EXPECT_EQ(bare->state<ShellSessionState>().shells, nullptr);
}

}  // namespace
}  // namespace vormel::host
