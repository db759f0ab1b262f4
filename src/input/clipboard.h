// Clipboard access for the session: the pasteboard operations over the
// installed native pasteboard, the PNG codec they share, and saving the
// clipboard to a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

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

uint32_t getClipboardSequenceNumber();
std::string getClipboardText();
void setClipboardText(const std::string& text);
std::vector<std::string> getClipboardFiles();
std::vector<uint8_t> getClipboardPNG();
// None when the pasteboard holds no image or it does not decode.
std::optional<Image> getClipboardImage();
Status setClipboardImage(const Image& img);
// Nothing happens when both are empty.
void setClipboardContent(const std::string& text, std::span<const uint8_t> png);
// A screenshot of a display region in display pixels.
Result<Image> captureRegion(uint32_t displayID, int x, int y, int w, int h);
void simulatePaste();

// Writes the image (PNG, ".png" appended when the last path element has no
// extension) or else non-empty text (".txt" likewise); returns the path
// written, or fails with "clipboard empty".
Result<std::string> saveClipboardPayload(const std::string& path, const std::optional<Image>& image,
                                         const std::string& text);

}  // namespace vormel::input
