// The portal's injector against a portal of the tests' own with a remote
// desktop (support/fake_portal.h): where a point lands among two streams,
// buttons, the wheel by lines and smoothly, keys by evdev code with the
// modifiers a flag asks for, text by keysym.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifdef VORMEL_HAVE_WAYLAND
#include "platform/wayland/input_portal.h"
#include "platform/wayland/portal_session.h"
#include "support/fake_portal.h"

namespace vormel::platform::wayland {
namespace {

using testing::FakePortal;

class PortalInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal_.ok());
    PortalOptions o;
    o.busAddress = portal_.bus();
    auto s = PortalSession::start(o);
    ASSERT_TRUE(s) << s.error().message();
    session_ = std::shared_ptr<PortalSession>(std::move(*s));
    ASSERT_TRUE(session_->inputAvailable());
    injector_ = std::make_unique<PortalInjector>(session_);
  }

  // The input calls the portal received: once a call of the same connection
  // is answered, every event sent before it has arrived.
  std::vector<std::string> received() {
    EXPECT_TRUE(session_->openPipeWireRemote());
    std::vector<std::string> out;
    for (const auto& c : portal_.calls()) {
      if (c.rfind("Notify", 0) == 0) out.push_back(c);
    }
    return out;
  }

  FakePortal portal_{{.remoteDesktop = true,
                      .streams = {{42, 0, 0, 1280, 720}, {43, 1280, 0, 800, 600}}}};
  std::shared_ptr<PortalSession> session_;
  std::unique_ptr<PortalInjector> injector_;
};

TEST_F(PortalInputTest, PointerGoesToTheStreamUnderThePoint) {
  injector_->mouseMove(100, 200);
  injector_->mouseMove(1300, 10);
  injector_->mouseMove(2500, 900);  // past both: the nearest, clamped
  injector_->mouseButton(0, true, 1, 1300, 10);
  injector_->mouseButton(0, false, 1, 1300, 10);
  injector_->click(2);
  injector_->mouseButton(9, true, 1, 5, 5);  // no such button: nothing
  EXPECT_EQ(received(), (std::vector<std::string>{
                            "NotifyPointerMotionAbsolute 42 100 200",
                            "NotifyPointerMotionAbsolute 43 20 10",
                            "NotifyPointerMotionAbsolute 43 799 599",
                            "NotifyPointerMotionAbsolute 43 20 10",
                            "NotifyPointerButton 272 1",
                            "NotifyPointerMotionAbsolute 43 20 10",
                            "NotifyPointerButton 272 0",
                            "NotifyPointerButton 273 1",
                            "NotifyPointerButton 273 0",
                        }));
}

TEST_F(PortalInputTest, WheelByLinesAndSmoothly) {
  injector_->wheelDelta(120);  // three lines
  injector_->wheelDelta(-40);
  injector_->wheelDelta(-20);  // half a line: smooth, 5 units
  injector_->wheel(0);
  EXPECT_EQ(received(), (std::vector<std::string>{"NotifyPointerAxisDiscrete 0 -3", "NotifyPointerAxisDiscrete 0 1",
                                                  "NotifyPointerAxis 0 5"}));
}

TEST_F(PortalInputTest, KeysByEvdevCodeWithTheFlagsModifiers) {
  const int a = input::vkForCode("KeyA");
  const int shift = input::vkForCode("ShiftLeft");
  ASSERT_GE(a, 0);
  injector_->keyDown(a, input::kFlagShift);  // Shift not held: pressed around it
  injector_->keyUp(a, input::kFlagShift);
  injector_->keyDown(shift, input::kFlagShift);  // held now: not pressed again
  injector_->keyDown(a, input::kFlagShift);
  injector_->keyUp(a, input::kFlagShift);
  injector_->keyUp(shift, 0);
  EXPECT_EQ(received(), (std::vector<std::string>{
                            "NotifyKeyboardKeycode 42 1", "NotifyKeyboardKeycode 30 1", "NotifyKeyboardKeycode 42 0",
                            "NotifyKeyboardKeycode 30 0", "NotifyKeyboardKeycode 42 1", "NotifyKeyboardKeycode 30 1",
                            "NotifyKeyboardKeycode 30 0", "NotifyKeyboardKeycode 42 0"}));
}

TEST_F(PortalInputTest, TextByKeysym) {
  for (const std::u16string& ch : {std::u16string(u"a"), std::u16string(u"é"), std::u16string(u"한"),
                                   std::u16string(u"\U0001F600"), std::u16string(u"\x01")}) {
    injector_->typeUTF16(ch.data(), static_cast<int>(ch.size()));
  }
  EXPECT_EQ(received(), (std::vector<std::string>{
                            "NotifyKeyboardKeysym 97 1", "NotifyKeyboardKeysym 97 0",
                            "NotifyKeyboardKeysym 233 1", "NotifyKeyboardKeysym 233 0",
                            "NotifyKeyboardKeysym " + std::to_string(0x0100d55c) + " 1",
                            "NotifyKeyboardKeysym " + std::to_string(0x0100d55c) + " 0",
                            "NotifyKeyboardKeysym " + std::to_string(0x0101f600) + " 1",
                            "NotifyKeyboardKeysym " + std::to_string(0x0101f600) + " 0",
                        }));
}

}  // namespace
}  // namespace vormel::platform::wayland

#else

TEST(PortalInput, BuiltWithoutWayland) {
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") FAIL() << "built without libpipewire-0.3 or libsystemd";
  GTEST_SKIP() << "built without the Wayland back ends";
}

#endif
