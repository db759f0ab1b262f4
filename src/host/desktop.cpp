#include "host/desktop.h"

#include "capture/capture.h"

namespace vormel::host {
namespace {

// Lists nothing and starts nothing.
class NoCaptureBackend : public capture::CaptureBackend {
 public:
  const char* name() const override { return "none"; }
  Status pipelineStart(uint32_t, int32_t, int32_t, bool) override { return fail("no capture on this desktop"); }
  Status pipelineStartWindow(uint32_t, int32_t, int32_t, bool) override {
    return fail("no capture on this desktop");
  }
  Status pipelineStop() override { return {}; }
  void pipelineForceKey() override {}
  void pipelineSetBitrate(int32_t) override {}
  bool pipelineIsHEVC() override { return false; }
  Result<std::vector<capture::Display>> enumDisplays() override { return std::vector<capture::Display>{}; }
  Result<std::vector<capture::Window>> enumWindows() override { return std::vector<capture::Window>{}; }
  void displayBounds(uint32_t, int* x, int* y, int* w, int* h) override { *x = *y = *w = *h = 0; }
  Status watchDisplays() override { return fail("no capture on this desktop"); }
};

class NoFileManager : public FileManager {
 public:
  Result<std::string> dropFolder(const UploadContext&, int, int) override { return std::string(); }
  Result<std::string> chooseFolder(const UploadContext&, const std::string&) override { return std::string(); }
  Result<std::vector<std::string>> selectedPaths() override {
    return fail("Reading the file manager's selection is not available on this desktop");
  }
};

}  // namespace

std::unique_ptr<capture::Capture> noCapture() {
  auto made = capture::Capture::create([](const capture::CaptureCallbacks&) -> Result<std::unique_ptr<capture::CaptureBackend>> {
    return std::make_unique<NoCaptureBackend>();
  });
  return std::move(*made);
}

Result<std::function<void()>> noDisplayWake() { return std::function<void()>([] {}); }

Result<Spawned> noTerminal(const std::string&, OutputSink) { return fail("start shell: no terminal spawner on this desktop"); }

std::shared_ptr<FileManager> noFileManager() {
  static const std::shared_ptr<FileManager> none = std::make_shared<NoFileManager>();
  return none;
}

}  // namespace vormel::host
