// The session's message router: every feature's list of types routed under
// a feature of the session's list, with the list's run modes, and a type
// listed twice refused when the table is built.
#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <utility>

#include "host/bulk/jobs.h"
#include "host/features.h"
#include "host/input/clipboard_sync.h"
#include "host/input/input_messages.h"
#include "host/router.h"
#include "host/shell/shell.h"
#include "host/transfer/transfer.h"
#include "host/transfer/upload_dest.h"
#include "host/video/video_stream.h"

namespace vormel::host {
namespace {

bool listedFeature(std::string_view name) {
  for (const auto& f : sessionFeatures()) {
    if (f.name == name) return true;
  }
  return false;
}

TEST(SessionRouter, EveryListedTypeRunsItsFeaturesHandler) {
  const std::pair<std::string_view, std::span<const RouteEntry>> lists[] = {
      {"video", videoRoutes()}, {"input", inputRoutes()},       {"clipboard", clipboardRoutes()},
      {"shell", shellRoutes()}, {"bulk", bulkRoutes()},         {"transfer", transferRoutes()},
      {"transfer", uploadRoutes()},
  };
  for (const auto& [feature, entries] : lists) {
    ASSERT_TRUE(listedFeature(feature)) << feature;
    EXPECT_FALSE(entries.empty()) << feature;
    for (const RouteEntry& e : entries) {
      const Route* r = sessionRouter().find(e.type);
      ASSERT_NE(r, nullptr) << e.type;
      EXPECT_EQ(r->feature, feature) << e.type;
      EXPECT_EQ(r->mode, e.mode) << e.type;
      EXPECT_EQ(r->handle, e.handle) << e.type;
      EXPECT_EQ(r->handleVideo, e.handleVideo) << e.type;
      EXPECT_NE((r->handle == nullptr), (r->handleVideo == nullptr)) << e.type << ": exactly one handler";
    }
  }
  EXPECT_EQ(sessionRouter().find("no-such-type"), nullptr);
}

TEST(MessageRouterDeathTest, ATypeListedTwiceEndsTheProcessWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static constexpr RouteEntry kFirst[] = {{"a-type", RunMode::kInline, [](SessionPort&, Incoming) {}}};
  static constexpr RouteEntry kSecond[] = {{"other", RunMode::kInline, [](SessionPort&, Incoming) {}},
                                           {"a-type", RunMode::kTask, [](SessionPort&, Incoming) {}}};
  EXPECT_EXIT(
      {
        MessageRouter r;
        r.add("one", kFirst);
        r.add("two", kSecond);
      },
      ::testing::ExitedWithCode(1), "message type a-type routed twice");
}

}  // namespace
}  // namespace vormel::host
