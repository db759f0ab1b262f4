#include "platform/linux/file_manager_linux.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.h"
#include "base/subprocess.h"

namespace vormel::platform {

Result<std::string> LinuxFileManager::dropFolder(const host::UploadContext&, int, int) { return std::string(); }

namespace {

// Where the chooser opens: preferred when it is an existing folder, else the
// Downloads folder when there is one, else the home folder (GTK's own
// default, "Recent", cannot be chosen as a destination). The trailing slash
// opens the folder instead of selecting it.
std::string startFolder(const std::string& preferred = {}) {
  std::error_code ec;
  if (!preferred.empty() && preferred.front() == '/' && std::filesystem::is_directory(preferred, ec)) {
    return preferred.back() == '/' ? preferred : preferred + "/";
  }
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr && home[0] != '\0' ? home : "/";
  if (h.back() != '/') h += '/';
  if (std::filesystem::is_directory(h + "Downloads", ec)) return h + "Downloads/";
  return h;
}

}  // namespace

Result<std::string> LinuxFileManager::chooseFolder(const host::UploadContext& ctx, const std::string& start) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    VLOG("[TRANSFER] no display for the folder chooser");
    return std::string();
  }
  auto r = runCommand({"zenity", "--file-selection", "--directory", "--title",
                       "Vormel: choose a folder for uploaded files", "--filename", startFolder(start)},
                      [&ctx] { return ctx.done(); });
  if (ctx.done()) return fail(Error::wrap("upload destination selection ended", ctx.err()));
  if (!r) return fail(Error::wrap("upload destination selection cancelled or unavailable", r.error()));
  if (r->status == 1) return std::string();  // the user cancelled
  if (r->status != 0) {
    return fail(Error::wrap("upload destination selection cancelled or unavailable",
                            Error(fmt::format("zenity: exit status {}", r->status))));
  }
  std::string out = std::move(r->out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Result<std::vector<std::string>> LinuxFileManager::chooseFiles(const host::UploadContext& ctx) {
  const char* display = std::getenv("DISPLAY");
  // An error here, unlike in chooseFolder: an empty list would look like a cancel.
  if (display == nullptr || display[0] == '\0') return fail("no display for the file chooser");
  auto r = runCommand({"zenity", "--file-selection", "--multiple", "--separator", "\n", "--title",
                       "Vormel: choose files to download", "--filename", startFolder()},
                      [&ctx] { return ctx.done(); });
  if (ctx.done()) return fail(Error::wrap("download selection ended", ctx.err()));
  if (!r) return fail(Error::wrap("download selection unavailable", r.error()));
  if (r->status == 1) return std::vector<std::string>{};  // the user cancelled
  if (r->status != 0) {
    return fail(Error::wrap("download selection unavailable", Error(fmt::format("zenity: exit status {}", r->status))));
  }
  std::vector<std::string> paths;
  size_t from = 0;
  // "/a\n/b\n" gives "/a" (0 to 2) and "/b" (3 to 5), then from is 6 and the loop ends. Empty
  // lines are skipped, and a last line without a newline still counts.
  while (from < r->out.size()) {
    size_t nl = r->out.find('\n', from);
    if (nl == std::string::npos) nl = r->out.size();
    if (nl > from) paths.push_back(r->out.substr(from, nl - from));
    from = nl + 1;
  }
  return paths;
}

Result<std::vector<std::string>> LinuxFileManager::selectedPaths() {
  return fail("Reading the file manager's selection is not available on this desktop");
}

}  // namespace vormel::platform
