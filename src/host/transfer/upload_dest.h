// Where uploads land and which files the file manager has selected: the
// drop-folder lookup, the folder chooser, the negotiation that starts an
// upload, and the selection query that offers files for download.
//
// The desktop side differs per platform: macOS asks the Finder and the open
// panel through osascript; Linux has no drop-folder lookup (so the chooser,
// zenity, is shown) and no selection query. Both are compiled everywhere and
// picked by DesktopPlatform, so the macOS scripts run under test with a fake
// osascript.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "host/transfer/transfer.h"

namespace vormel::host {

class Session;

enum class DesktopPlatform { kLinux, kMacOs };
// The platform this build runs on.
DesktopPlatform hostPlatform();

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

inline constexpr auto kUploadNegotiationLimit = std::chrono::seconds(300);
inline constexpr auto kDropLookupLimit = std::chrono::seconds(5);
inline constexpr auto kSelectionQueryLimit = std::chrono::seconds(8);
inline constexpr auto kBulkDestinationLimit = std::chrono::seconds(300);

using LookupFolderFn = std::function<Result<std::string>(const UploadContext& ctx, int x, int y)>;
using ChooseFolderFn = std::function<Result<std::string>(const UploadContext& ctx)>;

// A non-empty absolute path naming an existing directory (links followed).
bool validUploadDirectory(const std::string& path);

Result<std::string> resolveUploadDestination(const UploadContext& ctx, int x, int y, const LookupFolderFn& lookup,
                                             const ChooseFolderFn& choose);
// requested non-empty: made absolute and checked to be a directory;
// otherwise the folder chooser, for at most 300 s.
Result<std::string> resolveBulkUploadDestination(const UploadContext& ctx, const std::string& requested,
                                                 const ChooseFolderFn& choose);

Result<std::string> lookupUploadFolder(const UploadContext& ctx, int x, int y,
                                       DesktopPlatform platform = hostPlatform());
Result<std::string> chooseUploadFolder(const UploadContext& ctx, DesktopPlatform platform = hostPlatform());

// Runs osascript -l language -e script -- args...; standard output without
// one trailing line feed. The runner is /usr/bin/osascript on macOS and
// "osascript" from PATH elsewhere.
Result<std::string> runUploadAppleScript(const UploadContext& ctx, const std::string& language,
                                         const std::string& script, const std::vector<std::string>& args);

// The selection: entries (relative to each selected item's parent),
// absolute paths in the same order, and the selected roots.
struct SelectedFiles {
  std::vector<FileEntry> entries;
  std::vector<std::string> paths;
  std::vector<std::string> roots;
};
Result<SelectedFiles> selectedFilesFromActiveExplorer(DesktopPlatform platform = hostPlatform());
Result<SelectedFiles> expandSelectedPaths(const std::vector<std::string>& selected);
// The "drag-files" answer to an expanded selection. An empty selection
// answers with no session ("sessionId" ""); any other, even one of empty
// folders, gets a download session of its entries through control.
nlohmann::json answerSelection(const SelectedFiles& sel, TransferSender control);

// The upload negotiation of a session (runs on one of its tasks).
void beginUpload(const std::shared_ptr<Session>& s, std::vector<FileEntry> files, int x, int y);

// Upload negotiation and file-manager selection ("upload-start",
// "drag-query"); false for any other type.
bool handleUploadMessage(Session& s, const std::string& type, const nlohmann::json& msg);

}  // namespace vormel::host
