// Log lines, the command line, and the text forms of values.
#include <gtest/gtest.h>


#include "base/cmdline.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"

namespace vormel {
namespace {

// Whether text matches pattern, where '#' in the pattern stands for a digit.
bool matchesDigits(std::string_view text, std::string_view pattern) {
  // Equal lengths are required first, since the loop indexes both strings with the same i.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// Besides the layout, this checks that the directory part of the source path is cut off and that a
// newline is added only when the message does not already end in one. The prefix is shared state,
// so it is cleared before the second line is formatted.
TEST(LogFormat, PrefixDateTimeFileLineMessage) {
  log::setPrefix("[worker] ");
  std::string line = log::formatLine("/src/server/session.cpp", 42, "hello");
  log::setPrefix("");
  EXPECT_TRUE(matchesDigits(line, "[worker] ####/##/## ##:##:## session.cpp:42: hello\n"))
      << line;
  std::string bare = log::formatLine("x.cpp", 1, "ends with newline\n");
  EXPECT_TRUE(matchesDigits(bare, "####/##/## ##:##:## x.cpp:1: ends with newline\n"))
      << bare;
}

TEST(CommandLine, OptionsAndValues) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string addr;
    int64_t uid;
    bool worker;
  } cases[] = {
      {{}, true, "0.0.0.0:8080", 0, false},
      {{"-worker", "-uid", "501", "--addr=0.0.0.0:9000"}, true, "0.0.0.0:9000", 501, true},
      {{"--worker=false", "--uid=0x10"}, true, "0.0.0.0:8080", 16, false},
      {{"-bogus"}, false, "", 0, false},
      {{"-uid", "abc"}, false, "", 0, false},
      {{"-addr"}, false, "", 0, false},
      {{"-worker=maybe"}, false, "", 0, false},
      {{"---addr", "x"}, false, "", 0, false},
      {{"--backend", "wayland"}, false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto o = parseOptions(c.args);
    ASSERT_EQ(o.has_value(), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (!o) continue;
    EXPECT_EQ(o->addr, c.addr);
    EXPECT_EQ(o->uid, c.uid);
    EXPECT_EQ(o->worker, c.worker);
  }
  auto both = parseOptions({"-daemon", "-install", "rest", "-worker"});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->daemon && both->install);
  EXPECT_FALSE(both->worker) << "parsing stops at the first non-option";
  EXPECT_EQ(parseOptions({"-bogus"}).error().message(), "flag provided but not defined: -bogus");
  std::string usage = usageText("vormel");
  // The service roles name what they install here: a systemd service on
  // Linux, a LaunchDaemon on macOS.
#ifdef __APPLE__
  const std::string service = "the LaunchDaemon", other = "systemd";
#else
  const std::string service = "the systemd service", other = "LaunchDaemon";
#endif
  for (const std::string& help : {"install " + service + " (sudo)", "remove " + service + " (sudo)",
                                 "restart " + service + " (sudo)", "run as the supervisor of " + service,
                                 std::string("run as user-session worker (called by daemon)"),
                                 std::string("listen address"), std::string("drop to this UID (worker only)")}) {
    EXPECT_NE(usage.find(help), std::string::npos) << help;
  }
  EXPECT_EQ(usage.find(other), std::string::npos) << usage;
}

// Zero units between two others are written out, as in 1h0m1s, while fractions stay decimal: 1500
// ms is 1.5s.
TEST(TextForms, DurationsAndQuotes) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {{seconds(2), "2s"}, {milliseconds(500), "500ms"}, {milliseconds(1500), "1.5s"},
               {seconds(90), "1m30s"}, {nanoseconds(0), "0s"}, {hours(1) + seconds(1), "1h0m1s"},
               {microseconds(250), "250µs"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text);
  // The expected text is a raw string, so its backslashes are literal: the newline and the control
  // byte come out as visible escapes.
  EXPECT_EQ(quote("a \"b\"\n\x01"), R"("a \"b\"\n\x01")");
}

TEST(Errors, WrappingKeepsTheCause) {
  // Errors refer to the tag by address, so it is static to outlive them.
  static constexpr ErrorTag kTag{"tagged"};
  Error inner("display enumeration timed out", &kTag, -2);
  Error outer = Error::wrap("capture", Error::wrap("enumerate displays", inner));
  EXPECT_EQ(outer.message(), "capture: enumerate displays: display enumeration timed out");
  ASSERT_TRUE(outer.is(kTag));
  // The code comes from the innermost error, reached through two layers of wrapping that add only
  // text.
  EXPECT_EQ(outer.find(kTag)->code(), -2);
  EXPECT_FALSE(Error("other").is(kTag));
}

}  // namespace
}  // namespace vormel
