#include "host/auth_throttle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace vormel::host {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kDay = hours(24);

AuthThrottle::Limits limits() {
  AuthThrottle::Limits l;
  l.base = milliseconds(500);
  l.maxDelay = seconds(8);
  l.maxWait = seconds(20);
  l.forgetAfter = seconds(600);
  l.maxEntries = 3;
  return l;
}

TEST(AuthThrottle, DelayDoublesPerFailureUpToTheCap) {
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits());
  struct Case {
    unsigned failures;
    milliseconds delay;
  } cases[] = {{0, milliseconds(0)},   {1, milliseconds(500)},  {2, milliseconds(1000)},
               {4, milliseconds(4000)}, {5, milliseconds(8000)}, {40, milliseconds(8000)}};
  for (auto c : cases) EXPECT_EQ(t.delayAfter(c.failures), c.delay) << c.failures;
}

TEST(AuthThrottle, BurstFromOneSourceIsSpacedWhileOthersPassAtOnce) {
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits());
  const auto start = clock->now();
  // First attempt is answered at once; it fails.
  EXPECT_EQ(t.reserve("10.0.0.9"), start);
  t.failed("10.0.0.9");
  // Three more arrive together: each waits one more delay than the last.
  auto a = t.reserve("10.0.0.9");
  auto b = t.reserve("10.0.0.9");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, start + milliseconds(500));
  EXPECT_EQ(*b, start + milliseconds(1000));
  // The owner at another address is never delayed.
  EXPECT_EQ(t.reserve("192.168.1.20"), start);
  // After more failures the delay grows, and a turn beyond maxWait is
  // refused outright instead of holding a connection.
  clock->advance(milliseconds(1000));
  for (int i = 0; i < 4; ++i) t.failed("10.0.0.9");  // 5 in a row: 8 s each
  std::optional<Clock::time_point> last;
  int answered = 0;
  while (auto turn = t.reserve("10.0.0.9")) {
    last = turn;
    ++answered;
    ASSERT_LT(answered, 10);
  }
  EXPECT_GT(answered, 0);
  EXPECT_LE(*last - clock->now(), seconds(20));
  // A success resets the source.
  t.succeeded("10.0.0.9");
  EXPECT_EQ(t.reserve("10.0.0.9"), clock->now());
}

TEST(AuthThrottle, TableIsBoundedAndForgets) {
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits());
  t.failed("a");
  clock->advance(seconds(1));
  t.failed("b");
  clock->advance(seconds(1));
  t.failed("c");
  clock->advance(seconds(1));
  t.failed("d");  // full: "a", seen longest ago, makes room
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.reserve("a"), clock->now());
  EXPECT_GT(*t.reserve("d"), clock->now());
  // Idle entries are forgotten.
  clock->advance(seconds(601));
  EXPECT_EQ(t.reserve("d"), clock->now());
}

TEST(AuthThrottle, SourcesAreFiledByAddressAndNetwork) {
  struct Case {
    const char* source;
    const char* address;
    const char* network;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"10.1.2.3:5000", "10.1.2.3", "10.1.2.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"[::ffff:10.1.2.3]:443", "10.1.2.3", "10.1.2.0/24"},
      {"2001:db8:0:1:abcd::9", "2001:db8:0:1:abcd::9", "2001:db8:0:1::/64"},
      {"[2001:DB8:0:1::5]:443", "2001:db8:0:1::5", "2001:db8:0:1::/64"},
      {"fe80::1%eth0", "fe80::1", "fe80::/64"},
      {"::1", "::1", "::/64"},
      {"unknown", "unknown", ""},
      {"10.1.2.3:65536x", "10.1.2.3:65536x", ""},
      {"[::1", "[::1", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto key = AuthThrottle::keyOf(c.source);
    EXPECT_EQ(key.address, c.address) << c.source;
    EXPECT_EQ(key.network, c.network) << c.source;
  }
}

// One wrong guess from each of many fresh addresses must not push out the
// record of an address that has failed again and again.
TEST(AuthThrottle, AFloodOfSingleGuessesKeepsTheOffendersRecord) {
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits());  // 3 entries a table
  for (int i = 0; i < 5; ++i) t.failed("10.0.0.9");
  for (int i = 0; i < 50; ++i) {
    clock->advance(milliseconds(10));
    t.failed("172.16." + std::to_string(i) + ".1");
  }
  EXPECT_EQ(t.size(), 3u);
  auto turn = t.reserve("10.0.0.9");
  ASSERT_TRUE(turn);
  EXPECT_GT(*turn, clock->now()) << "the offender's next guess was answered at once";
}

// Fresh addresses of one network share its penalty once more than one of
// them has failed; other networks are not delayed.
TEST(AuthThrottle, FreshAddressesOfAFailingNetworkShareItsDelay) {
  struct Case {
    const char* failing[2];
    const char* fresh[2];
    const char* otherNetwork;
  } cases[] = {
      {{"203.0.113.5", "::ffff:203.0.113.6"}, {"203.0.113.200", "203.0.113.201:4000"}, "203.0.114.1"},
      {{"2001:db8:0:1::5", "[2001:db8:0:1:abcd::9]:443"},
       {"2001:db8:0:1:ffff::1", "2001:db8:0:1:eeee::2"},
       "2001:db8:0:2::1"},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<testing::ManualClock>();
    AuthThrottle t(clock, limits());
    const auto start = clock->now();
    t.failed(c.failing[0]);
    // One failing address is left to its own record.
    EXPECT_EQ(t.reserve(c.fresh[0]), start) << c.fresh[0];
    t.failed(c.failing[1]);
    // Two: fresh ones wait one delay, one after another.
    EXPECT_EQ(t.reserve(c.fresh[0]), start + milliseconds(500)) << c.fresh[0];
    EXPECT_EQ(t.reserve(c.fresh[1]), start + milliseconds(1000)) << c.fresh[1];
    EXPECT_EQ(t.reserve(c.otherNetwork), start) << c.otherNetwork;
  }
}

TEST(AuthThrottle, AKnownAddressSkipsItsNetworksDelay) {
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits());
  const auto start = clock->now();
  t.succeeded("198.51.100.7");
  for (int i = 1; i <= 4; ++i) t.failed("198.51.100." + std::to_string(100 + i));
  EXPECT_EQ(t.reserve("198.51.100.7"), start);
  // A fresh address of the known network still waits for the network.
  auto fresh = t.reserve("198.51.100.50");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, start + t.delayAfter(3));
}

// Guesses spread over many networks are held to the host-wide budget,
// while the owner's known address and network get in at once.
TEST(AuthThrottle, HostWideBudgetHoldsStrangersButNotKnownSources) {
  auto clock = std::make_shared<testing::ManualClock>();
  auto l = limits();
  l.maxEntries = 4096;
  l.budgetBurst = 5;
  l.budgetInterval = seconds(1);
  AuthThrottle t(clock, l);
  const auto start = clock->now();
  t.succeeded("192.0.2.7");
  int atOnce = 0;
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    auto turn = t.reserve("10." + std::to_string(i) + ".0.1");
    if (!turn) continue;
    ++answered;
    atOnce += *turn == start;
    EXPECT_EQ(*turn, start + seconds(std::max(0, answered - 5))) << i;
  }
  EXPECT_EQ(atOnce, 5);
  EXPECT_EQ(answered, 5 + 20);  // then a token is more than maxWait away
  {
    testing::LogCapture logs;
    EXPECT_FALSE(t.reserve("198.51.100.1"));
    EXPECT_TRUE(logs.has("auth: failed authentication from 198.51.100.1: too many failed authentications on this "
                         "host (its turn is 21000 ms away)"));
  }
  EXPECT_EQ(t.reserve("192.0.2.7"), start);
  EXPECT_EQ(t.reserve("192.0.2.99"), start);  // a fresh address of the known network
  // Tokens come back with time.
  clock->advance(seconds(21));
  EXPECT_EQ(t.reserve("198.51.100.1"), clock->now());
}

TEST(AuthThrottle, AProofGivesItsTokenBack) {
  auto clock = std::make_shared<testing::ManualClock>();
  auto l = limits();
  l.budgetBurst = 1;
  l.budgetInterval = seconds(10);
  AuthThrottle t(clock, l);
  const auto start = clock->now();
  EXPECT_EQ(t.reserve("198.51.100.1"), start);
  t.succeeded("198.51.100.1");
  EXPECT_EQ(t.reserve("203.0.113.1"), start);
  t.failed("203.0.113.1");
  EXPECT_EQ(t.reserve("10.9.9.9"), start + seconds(10));
}

// However many attempts one address sends, only a few wait for their turn;
// the rest are turned away at once instead of queueing minutes ahead.
TEST(AuthThrottle, OnlyAFewAttemptsOfOneSourceWait) {
  auto clock = std::make_shared<testing::ManualClock>();
  auto l = limits();
  l.maxQueued = 3;
  l.maxWait = seconds(60);
  AuthThrottle t(clock, l);
  const auto start = clock->now();
  t.failed("10.0.0.9");
  t.failed("10.0.0.9");  // 1 s apart from now on
  testing::LogCapture logs;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(t.reserve("10.0.0.9"), start + seconds(i)) << i;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(t.reserve("10.0.0.9"));
  EXPECT_EQ(logs.count("auth: failed authentication from 10.0.0.9: too many attempts waiting"), 10);
  // The owner elsewhere is untouched; once a turn has come, one more waits.
  EXPECT_EQ(t.reserve("192.168.1.20"), start);
  clock->advance(seconds(1));
  EXPECT_EQ(t.reserve("10.0.0.9"), start + seconds(4));
  EXPECT_FALSE(t.reserve("10.0.0.9"));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The entries of a known-sources file, without comments.
std::vector<std::string> knownKeys(const std::string& path) {
  std::vector<std::string> keys;
  std::istringstream in(readAll(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') keys.push_back(line.substr(0, line.find(' ')));
  }
  return keys;
}

int64_t unixNow() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(AuthThrottle, KnownSourcesAreKeptInAPrivateFileForThirtyDays) {
  testing::TempDir dir;
  const std::string file = dir / "known-sources";
  EXPECT_EQ(knownSourcesPath(dir / "vormel.ini"), file);
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits(), file);
  {
    testing::LogCapture logs;
    AuthThrottle none(clock, limits(), dir / "missing");
    EXPECT_TRUE(logs.has("auth: no known sources at " + dir / "missing" + " yet"));
  }
  t.succeeded("192.0.2.7:5000");
  EXPECT_TRUE(t.known("192.0.2.7"));
  EXPECT_TRUE(t.known("::ffff:192.0.2.50"));  // its network
  EXPECT_FALSE(t.known("198.51.100.7"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(knownKeys(file), (std::vector<std::string>{"192.0.2.7", "192.0.2.0/24"}));
  // After a restart.
  EXPECT_TRUE(AuthThrottle(clock, limits(), file).known("192.0.2.7"));
  // A login refreshes its entry; 30 days without one forget it.
  clock->advance(29 * kDay);
  t.succeeded("192.0.2.7");
  clock->advance(2 * kDay);
  EXPECT_TRUE(t.known("192.0.2.7"));
  clock->advance(29 * kDay);
  EXPECT_FALSE(t.known("192.0.2.7"));
}

TEST(AuthThrottle, EntriesOlderThanThirtyDaysAreNotLoaded) {
  struct Case {
    int64_t age;
    bool known;
  } cases[] = {{0, true}, {29 * 86400, true}, {30 * 86400 + 60, false}, {-86400, true}};
  for (auto c : cases) {
    testing::TempDir dir;
    const std::string file = dir / "known-sources";
    std::ofstream(file) << "# written by hand\n\n203.0.113.0/24 " << unixNow() - c.age << "\n";
    AuthThrottle t(std::make_shared<testing::ManualClock>(), limits(), file);
    EXPECT_EQ(t.known("203.0.113.77"), c.known) << c.age;
  }
}

TEST(AuthThrottle, KnownSourcesAreBoundedOldestFirst) {
  testing::TempDir dir;
  const std::string file = dir / "known-sources";
  auto clock = std::make_shared<testing::ManualClock>();
  auto l = limits();
  l.maxKnown = 3;
  AuthThrottle t(clock, l, file);
  t.succeeded("192.0.2.1");
  t.succeeded("198.51.100.1");
  EXPECT_EQ(knownKeys(file), (std::vector<std::string>{"192.0.2.0/24", "198.51.100.1", "198.51.100.0/24"}));
  AuthThrottle reloaded(clock, l, file);
  EXPECT_TRUE(reloaded.known("198.51.100.1"));
}

TEST(AuthThrottle, AnEmptyPasswordsProofMakesNoSourceKnown) {
  testing::TempDir dir;
  const std::string file = dir / "known-sources";
  auto clock = std::make_shared<testing::ManualClock>();
  AuthThrottle t(clock, limits(), file);
  t.failed("192.0.2.7");
  t.succeeded("192.0.2.7", false);
  EXPECT_EQ(t.reserve("192.0.2.7"), clock->now());  // reset all the same
  EXPECT_FALSE(t.known("192.0.2.7"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(AuthThrottle, ADamagedKnownSourcesFileCountsAsEmpty) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"garbage\n", "line 2: no time"},
      {"# comment\n192.0.2.7 12x\n", "line 3: bad time"},
      {"192.0.2.7 -5\n", "line 2: bad time"},
      {"example.org 1700000000\n", "line 2: not an address or network"},
      {"192.0.0.0/16 1700000000\n", "line 2: not an address or network"},
      {"::ffff:192.0.2.7 1700000000\n", "line 2: not an address or network"},
      {std::string(70000, '#'), "longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string file = dir / "known-sources";
    std::ofstream(file) << "192.0.2.9 " << unixNow() << "\n" << c.text;
    auto clock = std::make_shared<testing::ManualClock>();
    testing::LogCapture logs;
    AuthThrottle t(clock, limits(), file);
    EXPECT_TRUE(logs.has("auth: ignoring known sources at " + file + ": " + c.reason)) << c.text;
    EXPECT_FALSE(t.known("192.0.2.9")) << c.text;
    // The next proof writes a sound file again.
    t.succeeded("198.51.100.7");
    EXPECT_EQ(knownKeys(file), (std::vector<std::string>{"198.51.100.7", "198.51.100.0/24"})) << c.text;
  }
}

}  // namespace
}  // namespace vormel::host
