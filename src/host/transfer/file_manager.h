// What the desktop's file manager offers transfers: the folder a drop lands
// in, a folder chooser, and the selection offered for download. Made by the
// platform (the Finder through osascript on macOS, zenity on Linux) and
// handed to the host with the desktop.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace vormel::host {

inline constexpr ErrorTag kContextDeadline{"context deadline exceeded"};
inline constexpr ErrorTag kContextCanceled{"context canceled"};

// A cancellation context: ends when its stop is requested (canceled) or its
// deadline passes.
struct UploadContext {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  UploadContext withTimeout(std::chrono::steady_clock::duration d) const;
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done.
  Error err() const;
};

// How long the file manager's selection may take to read.
inline constexpr auto kSelectionQueryLimit = std::chrono::seconds(8);

class FileManager {
 public:
  virtual ~FileManager() = default;
  // The folder shown by the file-manager window frontmost at global point
  // (x, y); "" when there is none or the point is (-1, -1).
  virtual Result<std::string> dropFolder(const UploadContext& ctx, int x, int y) = 0;
  // Asks the user for a folder, opening on startFolder (an existing folder;
  // "" or anything else: the desktop's usual place); "" when the user
  // cancels.
  virtual Result<std::string> chooseFolder(const UploadContext& ctx, const std::string& startFolder) = 0;
  // The absolute paths selected in the frontmost file-manager window.
  virtual Result<std::vector<std::string>> selectedPaths() = 0;
  // Where no selection can be read: asks the user (at the host, or the
  // viewer through the picture) for files to download; empty when the user
  // cancels. By default there is no chooser.
  virtual Result<std::vector<std::string>> chooseFiles(const UploadContext&) {
    return fail("no file chooser on this desktop");
  }
};

}  // namespace vormel::host
