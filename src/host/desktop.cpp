#include "host/desktop.h"

#include "base/log.h"
#include "capture/capture.h"

namespace vormel::host {
namespace {

class NoFileManager : public FileManager {
 public:
  Result<std::string> dropFolder(const UploadContext&, int, int) override { return std::string(); }
  Result<std::string> chooseFolder(const UploadContext&) override { return std::string(); }
  Result<std::vector<std::string>> selectedPaths() override {
    return fail("Reading the file manager's selection is not available on this desktop");
  }
};

}  // namespace

Result<std::function<void()>> noDisplayWake() { return std::function<void()>([] {}); }

Result<Spawned> noTerminal(const std::string&, OutputSink) { return fail("start shell: no terminal spawner on this desktop"); }

std::shared_ptr<FileManager> noFileManager() {
  static const std::shared_ptr<FileManager> none = std::make_shared<NoFileManager>();
  return none;
}

void installDesktopBackends(Desktop& d) {
  if (!d.injector) VLOG("input injection unavailable on the {} desktop: viewer input is dropped", d.name);
  capture::installBackend(std::move(d.capture));
  input::installInjector(std::move(d.injector));
  input::installPasteboard(std::move(d.pasteboard));
}

}  // namespace vormel::host
