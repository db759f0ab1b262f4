#include "platform/synthetic/pasteboard_memory.h"

#include "input/clipboard.h"

namespace vormel::input {

uint32_t MemoryPasteboard::pbSequence() {
  std::lock_guard lock(mu_);
  return seq_;
}

std::string MemoryPasteboard::pbReadText() {
  std::lock_guard lock(mu_);
  return text_;
}

void MemoryPasteboard::pbWriteText(const std::string& text) {
  std::lock_guard lock(mu_);
  text_ = text;
  png_.clear();
  files_.clear();
  ++seq_;
}

std::vector<std::string> MemoryPasteboard::pbReadFiles() {
  std::lock_guard lock(mu_);
  return files_;
}

std::vector<uint8_t> MemoryPasteboard::pbReadImage() {
  std::lock_guard lock(mu_);
  return png_;
}

bool MemoryPasteboard::pbWriteImage(std::span<const uint8_t> png) {
  // Checked before anything is touched: a rejected image leaves the content and the sequence as
  // they were.
  if (!readPNGHeader(png)) return false;
  std::lock_guard lock(mu_);
  text_.clear();
  files_.clear();
  png_.assign(png.begin(), png.end());
  ++seq_;
  return true;
}

void MemoryPasteboard::pbWriteContent(const std::string& text, std::span<const uint8_t> png) {
  std::lock_guard lock(mu_);
  text_ = text;
  png_.assign(png.begin(), png.end());
  files_.clear();
  ++seq_;
}

std::vector<uint8_t> MemoryPasteboard::pbCaptureRegion(uint32_t, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return {};
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(r) * static_cast<size_t>(w) + static_cast<size_t>(c)) * 4];
      // Colour follows the absolute position modulo 256, so overlapping crops agree: x = 250, c =
      // 10 gives 260, stored as 4.
      p[0] = static_cast<uint8_t>(x + c);
      p[1] = static_cast<uint8_t>(y + r);
      p[2] = static_cast<uint8_t>((x + c + y + r) / 2);
      p[3] = 255;
    }
  }
  auto png = encodePNG(img);
  // A failed encode gives the same empty result as a non-positive size.
  return png ? std::move(*png) : std::vector<uint8_t>{};
}

PasteKeystroke MemoryPasteboard::pbPreparePaste() {
  std::lock_guard lock(mu_);
  ++pastes_;
  return PasteKeystroke::kControlV;
}

void MemoryPasteboard::setFiles(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  // Text and image stay, unlike in the other writers.
  files_ = std::move(paths);
  ++seq_;
}

void MemoryPasteboard::setExternal(const std::string& text, std::vector<uint8_t> png) {
  std::lock_guard lock(mu_);
  text_ = text;
  png_ = std::move(png);
  files_.clear();
  ++seq_;
}

int MemoryPasteboard::pastes() const {
  std::lock_guard lock(mu_);
  return pastes_;
}

}  // namespace vormel::input
