#include "host/availability.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vormel::host {
namespace {

constexpr std::string_view kTaking = "power: preventing idle system sleep on AC; display sleep remains allowed";
constexpr std::string_view kReleased = "power: released server idle-sleep hold";
constexpr std::string_view kUnavailable = "power: server availability hold unavailable: ";

// A machine whose power source and hold the test sets.
struct FakePower {
  Result<bool> ac = false;
  Error acquireError{""};
  bool acquireFails = false;
  int acquired = 0;
  int released = 0;

  PowerHooks hooks() {
    return {.onAC = [this] { return ac; },
            .acquire = [this]() -> Result<std::function<void()>> {
              if (acquireFails) return fail(acquireError);
              ++acquired;
              return std::function<void()>([this] { ++released; });
            }};
  }
};

TEST(ServerAvailability, FollowsThePowerSource) {
  testing::LogCapture logs;
  FakePower power;
  ServerAvailability keeper(power.hooks());

  keeper.refresh();  // on battery: nothing held, nothing said
  EXPECT_EQ(power.acquired, 0);
  EXPECT_FALSE(logs.has("power:"));

  power.ac = true;
  keeper.refresh();
  keeper.refresh();  // still on AC: the one hold is kept
  EXPECT_EQ(power.acquired, 1);
  EXPECT_TRUE(keeper.holding());
  EXPECT_EQ(logs.count(kTaking), 1);

  power.ac = false;
  keeper.refresh();
  EXPECT_EQ(power.released, 1);
  EXPECT_FALSE(keeper.holding());
  EXPECT_EQ(logs.count(kReleased), 1);

  // A power source that cannot be read drops a hold as well.
  power.ac = true;
  keeper.refresh();
  power.ac = fail("power source query failed");
  keeper.refresh();
  EXPECT_EQ(power.released, 2);
  EXPECT_EQ(logs.count(std::string(kUnavailable) + "power source query failed"), 1);

  // Closed: the hold goes, and no hold is taken again.
  power.ac = true;
  keeper.refresh();
  keeper.close();
  keeper.refresh();
  EXPECT_EQ(power.acquired, 3);
  EXPECT_EQ(power.released, 3);
}

TEST(ServerAvailability, EachDistinctErrorIsLoggedOnce) {
  testing::LogCapture logs;
  FakePower power;
  power.ac = true;
  power.acquireFails = true;
  power.acquireError = Error("inhibitor refused");
  ServerAvailability keeper(power.hooks());

  for (int i = 0; i < 3; ++i) keeper.refresh();
  EXPECT_EQ(logs.count("inhibitor refused"), 1);

  power.acquireError = Error("bus gone");
  keeper.refresh();
  EXPECT_EQ(logs.count("bus gone"), 1);

  // After a success the old error counts as new again.
  power.acquireFails = false;
  keeper.refresh();
  EXPECT_TRUE(keeper.holding());
  power.ac = false;
  keeper.refresh();
  power.ac = true;
  power.acquireFails = true;
  power.acquireError = Error("inhibitor refused");
  keeper.refresh();
  EXPECT_EQ(logs.count("inhibitor refused"), 2);
}

class AvailabilityStart : public ::testing::Test {
 protected:
  void writeIni(const std::string& text) { std::ofstream(dir_ / "vormel.ini") << text; }

  testing::TempDir dir_{"vormel-availability"};
  const Settings settings_{dir_ / "vormel.ini"};
};

TEST_F(AvailabilityStart, DisabledBySettingHoldsNothing) {
  writeIni("[power]\nkeep_awake_on_ac = false\n");
  testing::LogCapture logs;
  FakePower power;
  power.ac = true;
  auto stop = startServerAvailability(power.hooks(), settings_, std::chrono::milliseconds(1));
  stop();
  EXPECT_EQ(power.acquired, 0);
  EXPECT_TRUE(logs.has("power: server idle-sleep hold disabled by configuration"));
}

TEST_F(AvailabilityStart, StopReleasesTheHoldBeforeReturning) {
  testing::LogCapture logs;
  FakePower power;
  power.ac = true;
  // The first refresh runs before start returns, so the hold is already in.
  auto stop = startServerAvailability(power.hooks(), settings_, std::chrono::hours(1));
  EXPECT_EQ(power.acquired, 1);
  stop();
  EXPECT_EQ(power.released, 1);
  stop();  // later calls only wait
  EXPECT_EQ(power.released, 1);
  EXPECT_EQ(logs.count(kReleased), 1);
}

}  // namespace
}  // namespace vormel::host
