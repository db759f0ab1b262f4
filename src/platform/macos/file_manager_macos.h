// The Finder as the file manager of a macOS desktop, reached through
// osascript: the folder of the Finder window under a drop point, the open
// panel as the folder chooser, and the Finder's selection.
#pragma once

#include <string>
#include <vector>

#include "host/transfer/file_manager.h"

namespace vormel::platform {

class MacFileManager : public host::FileManager {
 public:
  // `osascript` is the script runner: /usr/bin/osascript on a Mac; tests
  // elsewhere name a fake found in PATH.
  explicit MacFileManager(std::string osascript = "/usr/bin/osascript") : osascript_(std::move(osascript)) {}

  Result<std::string> dropFolder(const host::UploadContext& ctx, int x, int y) override;
  // The open panel, on startFolder when it is a folder.
  Result<std::string> chooseFolder(const host::UploadContext& ctx, const std::string& startFolder) override;
  Result<std::vector<std::string>> selectedPaths() override;

  // Runs osascript -l language -e script -- args...; standard output without
  // one trailing line feed.
  Result<std::string> runScript(const host::UploadContext& ctx, const std::string& language,
                                const std::string& script, const std::vector<std::string>& args);

 private:
  std::string osascript_;
};

}  // namespace vormel::platform
