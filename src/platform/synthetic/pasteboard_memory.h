// The synthetic desktop's pasteboard.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "input/pasteboard.h"

namespace vormel::input {

// An in-memory pasteboard: content kept in the object, every write one
// change. Region captures produce a generated picture of the asked size
// (a diagonal gradient), so crops work without a screen. Tests may also set
// the files and count the pastes readied.
class MemoryPasteboard final : public Pasteboard {
 public:
  uint32_t pbSequence() override;
  std::string pbReadText() override;
  void pbWriteText(const std::string& text) override;
  std::vector<std::string> pbReadFiles() override;
  std::vector<uint8_t> pbReadImage() override;
  bool pbWriteImage(std::span<const uint8_t> png) override;
  void pbWriteContent(const std::string& text, std::span<const uint8_t> png) override;
  std::vector<uint8_t> pbCaptureRegion(uint32_t displayID, int x, int y, int w, int h) override;
  PasteKeystroke pbPreparePaste() override;

  // As if another application added copied files to the current content.
  void setFiles(std::vector<std::string> paths);
  // As if another application wrote the board (no file list).
  void setExternal(const std::string& text, std::vector<uint8_t> png);
  int pastes() const;

 private:
  mutable std::mutex mu_;
  uint32_t seq_ = 0;                 // under mu_
  std::string text_;                 // under mu_
  std::vector<uint8_t> png_;         // under mu_
  std::vector<std::string> files_;   // under mu_
  int pastes_ = 0;                   // under mu_
};

}  // namespace vormel::input
