// The input layer over a recording injector: key map, modifiers, text
// typing, click counting and the wheel value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/clipboard.h"
#include "input/input.h"
#include "input/pasteboard.h"

namespace vormel::input {
namespace {

using namespace std::chrono_literals;

// Turns each injected event into one string in order of arrival, so comparing the whole list also
// catches extra, missing or reordered events.
class Recording : public Injector {
 public:
  void mouseMove(double x, double y) override { add("move", x, y); }
  void mouseMoveDelta(double dx, double dy) override { add("delta", dx, dy); }
  void mouseButton(int btn, bool down, int cs, double x, double y) override {
    add(std::string(down ? "down" : "up") + " b" + std::to_string(btn) + " n" + std::to_string(cs), x, y);
  }
  void click(int btn) override { add("click b" + std::to_string(btn)); }
  void wheel(int value) override { add("wheel " + std::to_string(value)); }
  void keyDown(int vk, uint64_t flags) override { add("kd " + std::to_string(vk) + " " + hex(flags)); }
  void keyUp(int vk, uint64_t flags) override { add("ku " + std::to_string(vk) + " " + hex(flags)); }
  // One call gives one entry, which shows whether the two halves of a surrogate pair were sent
  // together.
  void typeUTF16(const char16_t* u, int n) override {
    std::string s = "type";
    for (int i = 0; i < n; ++i) s += " " + hex(u[i]);
    add(s);
  }
  void toggleInputSource() override { add("toggle"); }
  int currentInputSourceIsKorean() override { return 0; }
  std::vector<std::string> events;

 private:
  static std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
  }
  void add(std::string s) { events.push_back(std::move(s)); }
  void add(std::string s, double x, double y) {
    events.push_back(s + " " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)));
  }
};

class InputLayer : public ::testing::Test {
 protected:
  std::shared_ptr<Recording> rec_ = std::make_shared<Recording>();
  RemoteInput in_{rec_};
};

// 0 is the valid key code of KeyA, so an unknown name is reported as -1 and callers must compare
// with that.
TEST_F(InputLayer, KeyMapHasEveryCode) {
  EXPECT_EQ(keyMapSize(), 115u);
  EXPECT_EQ(vkForCode("KeyA"), 0);
  EXPECT_EQ(vkForCode("Insert"), 114);
  EXPECT_EQ(vkForCode("PrintScreen"), vkForCode("F13"));
  EXPECT_EQ(vkForCode("OSLeft"), vkForCode("MetaLeft"));
  EXPECT_EQ(vkForCode("F21"), -1);
  EXPECT_EQ(vkForCode("HangulMode"), -1);
}

TEST_F(InputLayer, HeldModifiersReachKeyEvents) {
  EXPECT_TRUE(in_.setModifier("ShiftLeft", true));
  in_.keyDownCode("ShiftLeft", false, false, false);
  in_.keyDownCode("KeyA", false, false, false);
  in_.keyDownCode("KeyB", false, true, true);
  in_.keyDownCode("F21", true, false, false);  // not in the map: nothing
  EXPECT_EQ(rec_->events, (std::vector<std::string>{"kd 56 20000", "kd 0 20000", "kd 11 e0000"}));

  // Left and right share a bit: releasing one side clears it.
  in_.setModifier("ShiftRight", true);
  in_.setModifier("ShiftRight", false);
  EXPECT_EQ(in_.heldMods(), 0u);
  EXPECT_FALSE(in_.setModifier("KeyA", true));
  in_.setModifier("MetaLeft", true);
  EXPECT_EQ(in_.heldMods(), kFlagCommand);
}

TEST_F(InputLayer, TextIsTypedAsUnicodeWithReturnsForLineBreaks) {
  in_.typeText("a\r\nb\xF0\x9F\x98\x80");  // a, CR, LF, b, U+1F600
  EXPECT_EQ(rec_->events, (std::vector<std::string>{"type 61", "kd 36 0", "ku 36 0", "kd 36 0",
                                                   "ku 36 0", "type 62", "type d83d de00"}));
  rec_->events.clear();
  in_.typeText("");
  in_.typeText("\xFF");  // invalid byte: a replacement character
  EXPECT_EQ(rec_->events, (std::vector<std::string>{"type fffd"}));
}

TEST_F(InputLayer, ClickCounting) {
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  struct Case {
    double x, y;
    int btn;
    std::chrono::milliseconds at;
    int want;
  };
  const Case cases[] = {
      {10, 10, 0, 0ms, 1},     {10, 10, 0, 200ms, 2},   {12, 13, 0, 400ms, 3},  // chain
      {12, 13, 2, 450ms, 1},                                                     // other button
      {12, 13, 2, 800ms, 1},                                                     // 350 ms later
      {16, 13, 2, 900ms, 1},                                                     // 4 points away
      {16, 13, 2, 1000ms, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_.nextClickStateAt(c.x, c.y, c.btn, t0 + c.at), c.want) << c.at.count();
  }
  EXPECT_EQ(in_.peekClickState(), 2);
}

TEST_F(InputLayer, DownAndUpCarryTheSameCount) {
  in_.pressButton(5, 5, 0);
  in_.releaseButton(5, 5, 0);
  in_.pressButton(5, 5, 0);
  in_.releaseButton(5, 5, 0);
  EXPECT_EQ(rec_->events, (std::vector<std::string>{"down b0 n1 5,5", "up b0 n1 5,5",
                                                   "down b0 n2 5,5", "up b0 n2 5,5"}));
}

// The sign flips, and 80 to -2 and -120 to 3 show one step per 40 units. A small movement such as
// -10 still gives a full step. Huge input is capped, since converting 1e300 to int would be
// undefined.
TEST_F(InputLayer, WheelValue) {
  const std::pair<double, int> cases[] = {{39, -1}, {80, -2}, {-10, 1}, {0, 0}, {-120, 3}, {1e300, -1000000}};
  for (auto [dy, want] : cases) EXPECT_EQ(wheelValue(dy), want) << dy;
}

TEST(InputWithoutInjector, IsDropped) {
  RemoteInput none(nullptr);
  none.typeText("a\n");
  none.pressButton(1, 1, 0);
  EXPECT_EQ(none.currentInputSourceIsKorean(), -1);
  EXPECT_EQ(none.peekClickState(), 1) << "clicks are still counted";
}

// A pasteboard that readies pastes with a chosen keystroke.
class PasteOnly : public Pasteboard {
 public:
  PasteKeystroke keystroke = PasteKeystroke::kControlV;
  int prepared = 0;
  uint32_t pbSequence() override { return 0; }
  std::string pbReadText() override { return ""; }
  void pbWriteText(const std::string&) override {}
  std::vector<std::string> pbReadFiles() override { return {}; }
  std::vector<uint8_t> pbReadImage() override { return {}; }
  bool pbWriteImage(std::span<const uint8_t>) override { return false; }
  void pbWriteContent(const std::string&, std::span<const uint8_t>) override {}
  std::vector<uint8_t> pbCaptureRegion(uint32_t, int, int, int, int) override { return {}; }
  PasteKeystroke pbPreparePaste() override {
    ++prepared;
    return keystroke;
  }
};

TEST(ClipboardPaste, PostsThePasteboardsKeystrokeThroughTheInjector) {
  auto board = std::make_shared<PasteOnly>();
  auto rec = std::make_shared<Recording>();
  Clipboard clipboard(board, rec);
  clipboard.simulatePaste();
  board->keystroke = PasteKeystroke::kShiftInsert;
  clipboard.simulatePaste();
  EXPECT_EQ(board->prepared, 2);
  EXPECT_EQ(rec->events, (std::vector<std::string>{"kd 59 40000", "kd 9 40000", "ku 9 40000", "ku 59 0",
                                                  "kd 56 20000", "kd 114 20000", "ku 114 20000", "ku 56 0"}));
  Clipboard keyless(board, nullptr);
  keyless.simulatePaste();
  EXPECT_EQ(board->prepared, 3) << "readied even when no keystroke can be posted";
}

}  // namespace
}  // namespace vormel::input
