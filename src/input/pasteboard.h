// The native clipboard operations behind the clipboard logic: one small
// interface per platform (the X11 CLIPBOARD selection, an in-memory board for
// tests and display-less hosts), which the portable Clipboard (clipboard.h)
// works over.
//
// Contract for implementations: every operation may be called from any
// thread at any time; reads that fail yield empty values; the change count
// advances at least once for every change of the content, including the
// implementation's own writes, and a write has advanced it by the time the
// write returns.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vormel::input {

// The keystroke that pastes into the focused application: Control+V, or
// Shift+Insert for terminals (which read Control+V as a literal control
// character). A macOS pasteboard would add Command+V.
enum class PasteKeystroke { kControlV, kShiftInsert };

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The change count, compared in 32 bits.
  virtual uint32_t pbSequence() = 0;
  // Text as UTF-8, "" when none.
  virtual std::string pbReadText() = 0;
  // Replaces the content with text.
  virtual void pbWriteText(const std::string& text) = 0;
  // Absolute paths of copied files, in order.
  virtual std::vector<std::string> pbReadFiles() = 0;
  // PNG bytes, empty when the board holds no image.
  virtual std::vector<uint8_t> pbReadImage() = 0;
  // Replaces the content with the PNG; false (nothing changed) when the
  // bytes are not a PNG image.
  virtual bool pbWriteImage(std::span<const uint8_t> png) = 0;
  // Replaces the content with text (when not empty) and the PNG (when not
  // empty) in one change.
  virtual void pbWriteContent(const std::string& text, std::span<const uint8_t> png) = 0;
  // A screenshot of a region of a display in display pixels, as PNG bytes;
  // empty when w or h is not positive or the grab fails.
  virtual std::vector<uint8_t> pbCaptureRegion(uint32_t displayID, int x, int y, int w, int h) = 0;
  // Readies a paste of the content into the focused application and names
  // the keystroke that pastes there; the portable side posts it.
  virtual PasteKeystroke pbPreparePaste() = 0;
};

}  // namespace vormel::input
