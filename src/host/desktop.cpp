#include "host/desktop.h"

#include <mutex>

#include "base/log.h"
#include "capture/capture.h"

namespace vormel::host {
namespace {

std::mutex desktopMu;
std::function<Result<std::function<void()>>()> gKeepAwake;  // under desktopMu
SpawnFn gSpawn;                                              // under desktopMu
PowerHooks gPower;                                           // under desktopMu
std::shared_ptr<FileManager> gFiles;                         // under desktopMu

// The file manager of a desktop that has none.
class NoFileManager : public FileManager {
 public:
  Result<std::string> dropFolder(const UploadContext&, int, int) override { return std::string(); }
  Result<std::string> chooseFolder(const UploadContext&) override { return std::string(); }
  Result<std::vector<std::string>> selectedPaths() override {
    return fail("Reading the file manager's selection is not available on this desktop");
  }
};

}  // namespace

void useDesktop(Desktop d) {
  // Must come before the moves below, which leave d.injector empty.
  if (!d.injector) VLOG("input injection unavailable on the {} desktop: viewer input is dropped", d.name);
  capture::installBackend(std::move(d.capture));
  input::installInjector(std::move(d.injector));
  input::installPasteboard(std::move(d.pasteboard));
  std::lock_guard lock(desktopMu);
  gKeepAwake = std::move(d.keepDisplayAwake);
  gSpawn = std::move(d.spawnPty);
  gPower = std::move(d.power);
  gFiles = std::move(d.fileManager);
}

std::shared_ptr<FileManager> fileManager() {
  std::lock_guard lock(desktopMu);
  // The fallback is made once and kept, so later callers share it until useDesktop overwrites it.
  if (!gFiles) gFiles = std::make_shared<NoFileManager>();
  return gFiles;
}

PowerHooks powerHooks() {
  std::lock_guard lock(desktopMu);
  return gPower;
}

Result<std::function<void()>> keepDisplayAwake() {
  std::function<Result<std::function<void()>>()> hold;
  {
    std::lock_guard lock(desktopMu);
    // Copied so that the hook runs without the lock; a slow hook, or one that calls back into
    // these getters, would otherwise block.
    hold = gKeepAwake;
  }
  if (!hold) return std::function<void()>([] {});
  return hold();
}

SpawnFn ptySpawner() {
  std::lock_guard lock(desktopMu);
  if (gSpawn) return gSpawn;
  return [](const std::string&, OutputSink) -> Result<Spawned> {
    return fail("start shell: no terminal spawner on this desktop");
  };
}

}  // namespace vormel::host
