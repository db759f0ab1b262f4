// Control messages of a bulk job from a peer: manifest pages (with the path
// checks a receiver runs on them), have pages (with the bitmap lookups and
// the scheduler a sender builds from them), conflict answers and job files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bulk/bitmap.h"
#include "bulk/manifest.h"
#include "bulk/messages.h"
#include "bulk/path.h"
#include "bulk/scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::bulk;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto page = DecodeMessage<JobManifestPage>(text)) {
    std::vector<std::string> clean;
    for (const FileEntry& f : page->Page.Files) {
      auto c = sanitizePath(f.Path);
      if (c && (c->empty() || c->front() == '/' || c->find("..") == 0)) std::abort();
      clean.push_back(c ? *c : std::string());
    }
    for (const DirEntry& d : page->Page.Dirs) (void)sanitizePath(d.Path);
    auto collisions = CheckCollisions(clean);
    if (collisions.contains(0)) std::abort();
    auto again = DecodeMessage<JobManifestPage>(EncodeMessage(*page));
    (void)again;
  }

  if (auto have = DecodeMessage<JobHave>(text)) {
    // A sender's own manifest of small files against the peer's have.
    std::vector<FileEntry> files;
    for (uint32_t i = 0; i < 16; ++i) files.push_back({i, "f", int64_t{i} * 65536 * 3 + i, 0});
    for (const HaveFile& f : have->Have.Files) {
      if (auto bm = have->Have.FileBitmap(f.Idx, f.Idx % 4096)) {
        if (*bm && (*bm)->Len() != f.Idx % 4096) std::abort();
      }
    }
    HaveIndex index(have->Have);
    for (uint32_t idx : {0u, 1u, 7u, 100u, 4294967295u}) {
      if (index.FileDone(idx) != have->Have.FileDone(idx)) std::abort();
      if (index.FileBitmap(idx, 9).has_value() != have->Have.FileBitmap(idx, 9).has_value()) std::abort();
    }
    Scheduler s(files, 65536, have->Have);
    size_t n = s.Remaining();
    if (n > 16 * 49) std::abort();
    while (auto r = s.Next(0)) s.Ack(*r);
    if (s.Remaining() != 0) std::abort();
    auto pages = SplitHave(have->Have, 3);
    Have merged;
    for (const Have& p : pages) merged.Merge(p);
    if (!(merged == have->Have)) std::abort();
  }

  (void)DecodeMessage<JobConflictResponse>(text);
  (void)DecodeMessage<JobCreate>(text);
  (void)DecodeMessage<JobFileFailed>(text);
  (void)DecodeManifest(text);
  return 0;
}
