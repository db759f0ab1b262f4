// The file manager side of a Linux desktop: no drop-folder lookup and no
// selection query (file managers offer neither to other programs), and zenity
// as the folder chooser for uploads and the file chooser for downloads.
#pragma once

#include "host/transfer/file_manager.h"

namespace vormel::platform {

class LinuxFileManager : public host::FileManager {
 public:
  Result<std::string> dropFolder(const host::UploadContext& ctx, int x, int y) override;
  // zenity when a display is available, opening on startFolder when it is a
  // folder (else Downloads, else home); "" when cancelled or when there is
  // no display.
  Result<std::string> chooseFolder(const host::UploadContext& ctx, const std::string& startFolder) override;
  Result<std::vector<std::string>> selectedPaths() override;
  // zenity choosing several files; empty when cancelled.
  Result<std::vector<std::string>> chooseFiles(const host::UploadContext& ctx) override;
};

}  // namespace vormel::platform
