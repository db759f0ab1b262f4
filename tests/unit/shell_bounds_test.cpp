// Times and sizes a viewer puts into shell requests, at their extremes: each
// is bounded before any arithmetic, so none overflows a duration.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "host/shell/shell.h"

namespace vormel::host {
namespace {

using namespace std::chrono_literals;

// "timeout_ms" as the request carries it, decoded as the handler does.
std::chrono::milliseconds timeoutOf(const std::string& json) {
  auto msg = nlohmann::json::parse(R"({"type":"shell-read","timeout_ms":)" + json + "}");
  FieldReader f(msg);
  int64_t ms = 0;
  f.get("timeout_ms", ms);
  return readTimeout(ms);
}

TEST(ShellBounds, ReadTimeoutIsBoundedWhateverTheViewerSends) {
  struct Case {
    std::string json;
    std::chrono::milliseconds want;
  } cases[] = {
      {"0", kDefaultReadTimeout},
      {"-1", kDefaultReadTimeout},
      {"-9223372036854775808", kDefaultReadTimeout},
      {"1", 1ms},
      {"300", 300ms},
      {"3600000", kMaxWait},
      {"3600001", kMaxWait},
      {"9223372036854775807", kMaxWait},
      {"9223372036854775808", kDefaultReadTimeout},   // beyond the field: not a valid value
      {"18446744073709551615", kDefaultReadTimeout},
      {"9223372036854775808.0", kDefaultReadTimeout},  // 2^63 as a double
      {"9.2e18", kMaxWait},
      {"1e300", kDefaultReadTimeout},
      {"-1e300", kDefaultReadTimeout},
      {"1.5", kDefaultReadTimeout},
      {"\"1000\"", kDefaultReadTimeout},
      {"null", kDefaultReadTimeout},
      {"true", kDefaultReadTimeout},
  };
  for (auto& c : cases) EXPECT_EQ(timeoutOf(c.json), c.want) << c.json;
}

// A terminal whose shell has already ended: every wait returns at once.
class EndedPty : public PtyProc {
 public:
  Status write(std::string_view, Deadline, std::stop_token) override { return {}; }
  void kill() override {}
  int wait() override { return 0; }
  pid_t pgid() const override { return 0; }
};

TEST(ShellBounds, RegistryWaitsTakeAnyDuration) {
  Registry reg([](const std::string&, OutputSink) -> Result<Spawned> {
    return Spawned{std::make_unique<EndedPty>(), "/bin/ended"};
  });
  auto o = reg.open("");
  ASSERT_TRUE(o);
  auto t = reg.get(o->id);
  ASSERT_TRUE(t);
  for (int i = 0; i < 1000 && [&] { std::lock_guard l(t->mu); return t->running; }(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  using D = Registry::Duration;
  for (D d : {D::max(), D::min(), D::zero(), D(-1), kMaxWait + 1ms}) {
    auto r = reg.read(o->id, d);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->running);
    auto e = reg.exec(o->id, "true", d, d);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->running);
    auto in = reg.input(o->id, "x", true, true, d, d);
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->running);
  }
  reg.waitMarker(*t, 0, D::min());
}

}  // namespace
}  // namespace vormel::host
