// Where uploads land and which files the file manager has selected: the
// drop-folder lookup, the folder chooser, the negotiation that starts an
// upload, and the selection query that offers files for download.
//
// The desktop side (which folder a drop lands in, the chooser, the
// selection) is the desktop's FileManager.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "host/router.h"
#include "host/transfer/file_manager.h"
#include "host/transfer/transfer.h"

namespace vormel::host {

class SessionPort;
class Settings;

// The upload feature's state in a session: whether an upload negotiation is
// waiting for a destination or a conflict answer (at most one at a time).
struct UploadState {
  std::atomic<bool> uploadPending{false};
};

inline constexpr auto kUploadNegotiationLimit = std::chrono::seconds(300);
inline constexpr auto kDropLookupLimit = std::chrono::seconds(5);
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

// The selection: entries (relative to each selected item's parent),
// absolute paths in the same order, and the selected roots.
struct SelectedFiles {
  std::vector<FileEntry> entries;
  std::vector<std::string> paths;
  std::vector<std::string> roots;
};
// The file manager's selection, expanded.
Result<SelectedFiles> selectedFilesFromActiveExplorer(FileManager& files);
Result<SelectedFiles> expandSelectedPaths(const std::vector<std::string>& selected);
// The "drag-files" answer to an expanded selection. An empty selection
// answers with no session ("sessionId" ""); any other, even one of empty
// folders, gets a download session of its entries through control.
nlohmann::json answerSelection(const HostContext& host, const SelectedFiles& sel, TransferSender control);

// The folder chooser of a session's upload: tells the viewer with
// {"type": "upload-chooser"} that it opens on the host's screen, and opens
// it on the settings' last upload folder when that is still a folder.
ChooseFolderFn uploadChooser(SessionPort& s);
// Keeps folder as the settings' last upload folder (only for a named
// settings file; a failed write is logged).
void rememberUploadFolder(const Settings& settings, const std::string& folder);

// The upload negotiation of a session (runs on one of its tasks): the
// destination (the drop folder, else the chooser), remembered; the session;
// the conflict questions; then "upload-ready" with "sessionId", "chunkSize"
// and "destDir".
void beginUpload(const std::shared_ptr<SessionPort>& s, std::vector<FileEntry> files, int x, int y);

// The control messages of upload negotiation and of the file manager's
// selection; both start a session task.
std::span<const RouteEntry> uploadRoutes();

}  // namespace vormel::host
