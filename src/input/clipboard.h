// Clipboard access for the session: the Clipboard over a desktop's native
// pasteboard, the PNG codec it shares, and saving the clipboard to a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "input/input.h"
#include "input/pasteboard.h"

namespace vormel::input {

// A decoded picture: 8-bit RGBA rows, top to bottom, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

Result<std::vector<uint8_t>> encodePNG(const Image& img);
Result<Image> decodePNG(std::span<const uint8_t> png);
// Width and height from the PNG header, without decoding the pixels.
struct PNGSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
Result<PNGSize> readPNGHeader(std::span<const uint8_t> png);

// Largest total length of the file list read from the pasteboard.
inline constexpr size_t kMaxFileListBytes = size_t{16} << 20;

// The clipboard of one desktop: the pasteboard operations over its native
// pasteboard (file lists capped, images as PNG or decoded), and the paste
// keystroke through its injector. A component that syncs the clipboard is
// handed the desktop's Clipboard. Every method may be called from any
// thread at any time (the pasteboard's contract).
class Clipboard {
 public:
  // Either may be null: without a pasteboard reads are empty and writes
  // dropped; without an injector the paste keystroke is not posted.
  Clipboard(std::shared_ptr<Pasteboard> board, std::shared_ptr<Injector> keys);
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  uint32_t sequenceNumber();
  std::string text();
  void setText(const std::string& text);
  std::vector<std::string> files();
  std::vector<uint8_t> png();
  // None when the pasteboard holds no image or it does not decode.
  std::optional<Image> image();
  Status setImage(const Image& img);
  // Nothing happens when both are empty.
  void setContent(const std::string& text, std::span<const uint8_t> png);
  // A screenshot of a display region in display pixels.
  Result<Image> captureRegion(uint32_t displayID, int x, int y, int w, int h);
  // Readies the paste on the pasteboard and posts its keystroke.
  void simulatePaste();

 private:
  const std::shared_ptr<Pasteboard> board_;
  const std::shared_ptr<Injector> keys_;
};

// Writes the image (PNG, ".png" appended when the last path element has no
// extension) or else non-empty text (".txt" likewise); returns the path
// written, or fails with "clipboard empty".
Result<std::string> saveClipboardPayload(const std::string& path, const std::optional<Image>& image,
                                         const std::string& text);

}  // namespace vormel::input
