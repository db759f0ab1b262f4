#include "platform/status_menu.h"

#include <png.h>
#include <qrencode.h>

#include <cstdlib>
#include <fmt/core.h>
#include <memory>

#include "base/io.h"
#include "base/log.h"
#include "base/paths.h"
#include "host/config.h"

namespace vormel::platform {
namespace {

constexpr int kQRSize = 512;
// Blank modules on each side of the code, the margin a scanner needs to find its edges.
constexpr int kQRQuietModules = 4;

}  // namespace

// The list is built on the first call and shared afterwards, so the returned reference stays valid
// while the program runs.
const std::vector<MenuItem>& menuItems() {
  static const std::vector<MenuItem> items = {
      {},
      {"Open in browser", kTagOpenBrowser},
      {},
      {"Install as service", kTagInstall},
      {"Remove service", kTagRemove},
      {"Restart service", kTagRestart},
      {},
      {"Enable Cloud Connect\u2026", kTagCloudConnect},
      {"Change Password\u2026", kTagChangePassword},
      {},
      {"Reveal log file", kTagRevealLog},
      {"Reveal config file", kTagRevealConfig},
      {},
      {"Quit", kTagQuit},
  };
  return items;
}

std::string browserURL(const std::string& addr) {
  auto colon = addr.find(':');
  return "http://127.0.0.1" + (colon == std::string::npos ? std::string(":8080") : addr.substr(colon));
}

Status writeQRPng(const std::string& text, const std::string& path) {
  // Version 0 lets the library pick the smallest code that holds the text. The deleter frees the
  // code on every return path.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!qr) return fail(posixError("encode", errno));
  const int modules = qr->width + 2 * kQRQuietModules;
  // One grey byte per pixel; each pixel takes the module under it.
  std::vector<uint8_t> image(static_cast<size_t>(kQRSize) * kQRSize, 0xff);
  for (int y = 0; y < kQRSize; ++y) {
    // Maps a pixel to its module by integer division, so modules need not be equally wide. A code
    // 21 modules wide makes 29 with the margins: pixel 100 gives 100 * 29 / 512 = 5, less 4 is
    // module 1, while pixel 0 gives -4 and pixel 511 gives 24, both in the margin and left white.
    const int my = y * modules / kQRSize - kQRQuietModules;
    for (int x = 0; x < kQRSize; ++x) {
      const int mx = x * modules / kQRSize - kQRQuietModules;
      if (mx < 0 || my < 0 || mx >= qr->width || my >= qr->width) continue;
      // Only the lowest bit says whether a module is dark; the other bits carry details of the
      // code's structure.
      if (qr->data[my * qr->width + mx] & 1) image[static_cast<size_t>(y) * kQRSize + x] = 0;
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  std::string out;
  // setjmp returns 0 when first called. An error in a later libpng call jumps back here with
  // another value, so one branch cleans up for both cases. If info is null, setjmp is not reached.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("png: encoding failed");
  }
  // The encoded bytes gather in memory, so an encoding error leaves any file already at path
  // untouched.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, kQRSize, kQRSize, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kQRSize; ++y) png_write_row(png, image.data() + static_cast<size_t>(y) * kQRSize);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The temporary directory may be shared: a rename never follows a link
  // someone else put at the name.
  return atomicReplace(path, out, 0644);
}

void StatusMenu::onMenuAction(int tag) {
  const auto& d = config_.dialogs;
  switch (tag) {
    case kTagOpenBrowser:
      d.open(browserURL(config_.addr()));
      break;
    case kTagInstall:
      // The address is asked for inside the task, so the command gets the one in force when the
      // flow runs, not when the item was clicked.
      startFlow([this] { config_.dialogs.runAdmin({"--install", "--addr", config_.addr()}); });
      break;
    case kTagRemove:
      startFlow([this] { config_.dialogs.runAdmin({"--remove"}); });
      break;
    case kTagRestart:
      startFlow([this] { config_.dialogs.runAdmin({"--restart"}); });
      break;
    case kTagCloudConnect:
      startFlow([this] { cloudConnectEnable(); });
      break;
    case kTagChangePassword:
      startFlow([this] { cloudChangePassword(); });
      break;
    // A Linux file manager has no "reveal": the folder holding the file is
    // opened instead.
    case kTagRevealLog:
      d.open(dirName(config_.logPath));
      break;
    case kTagRevealConfig:
      d.open(dirName(config_.iniPath));
      break;
    case kTagQuit:
      VLOG("quit via menu");
      if (config_.quit) config_.quit();
      break;
    default:
      break;
  }
}

void StatusMenu::startFlow(std::function<void()> flow) {
  // The lock keeps wait() from swapping the group out while a task is being added. The flow is not
  // given the stop token, so once begun it runs to its own end.
  std::lock_guard lock(mu_);
  tasks_->start([flow = std::move(flow)](std::stop_token) { flow(); });
}

void StatusMenu::wait() {
  std::unique_ptr<TaskGroup> running;
  {
    std::lock_guard lock(mu_);
    // A fresh group takes the old one's place at once, so tasks_ is not left null for a later
    // click.
    running = std::exchange(tasks_, std::make_unique<TaskGroup>("menu action"));
  }
  // Joining happens outside the lock, so other threads can still start flows meanwhile; those go
  // into the new group and are not waited for. An open dialog holds this call up until it is
  // answered.
  running->stopAndJoin();
}

void StatusMenu::onSystemDidWake() {
  VLOG("woke from sleep");
  if (config_.cloud.cloudWake) startFlow([this] { config_.cloud.cloudWake(); });
}

void StatusMenu::cloudConnectEnable() {
  const auto& d = config_.dialogs;
  if (settings_.password().empty()) {
    auto answer = d.prompt("Cloud Connect needs a password. Set one now:", true);
    if (!answer || answer->empty()) return;
    if (auto st = settings_.write("auth", "password", *answer); !st) {
      d.info("Failed to save password: " + st.error().message());
      return;
    }
  }
  d.info("Checking NAT type\u2026 this takes a few seconds.");
  auto symmetric = config_.cloud.probeSymmetricNAT();
  if (!symmetric) {
    d.info(fmt::format("NAT check failed ({}). Check your network and try again.", symmetric.error().message()));
    return;
  }
  if (*symmetric) {
    d.info("This network uses a symmetric NAT \u2014 Cloud Connect can't be used here.");
    return;
  }
  auto id = config_.cloud.hostHash();
  if (!id) {
    d.info("Failed to create host identity: " + id.error().message());
    return;
  }
  const std::string url = "https://" + settings_.relayHost() + "/c/" + *id;
  if (auto st = settings_.write("cloud", "use_cloud", "true"); !st) {
    d.info("Failed to save setting: " + st.error().message());
    return;
  }
  openCloudQR(url);
  d.info(fmt::format("Cloud Connect enabled.\n\nHost ID: {}\nURL: {}\n\nScan the QR (opened in Preview) or enter the URL "
                     "on your phone/Mac, then connect with the password.",
                     *id, url));
  config_.cloud.startCloudConnect();
}

void StatusMenu::cloudChangePassword() {
  const auto& d = config_.dialogs;
  auto answer = d.prompt("New password:", true);
  if (!answer) return;
  // An empty answer is stored too: it turns the password off.
  if (auto st = settings_.write("auth", "password", *answer); !st) {
    d.info("Failed to save password: " + st.error().message());
    return;
  }
  d.info("Password changed.");
  config_.cloud.startCloudConnect();
}

void StatusMenu::openCloudQR(const std::string& url) {
  std::string dir = config_.tmpDir;
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset; otherwise the image would be written to the
    // root directory.
    dir = t != nullptr && t[0] != '\0' ? t : "/tmp";
  }
  // The name is fixed, so each new code replaces the last one and images do not pile up.
  const std::string path = dir + "/vormel-cloud-qr.png";
  if (auto st = writeQRPng(url, path); !st) {
    VLOG("cloud: QR generation failed: {}", st.error().message());
    return;
  }
  config_.dialogs.open(path);
}

}  // namespace vormel::platform
