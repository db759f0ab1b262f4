// The worker's status menu: its fixed items, what each does, and the Cloud
// Connect and password flows. Every decision lives here; dialogs, opening
// files and URLs and the administrator prompt are reached only through
// MenuDialogs, and Cloud Connect through CloudHooks, so a desktop supplies
// the first (zenity, xdg-open and pkexec on Linux) and the composition root
// the second.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "host/config.h"

namespace vormel::platform {

struct MenuItem {
  std::string title;  // "" for a separator
  int tag = 0;        // 0: not an action (the status row, separators)
};

inline constexpr int kTagOpenBrowser = 1;
inline constexpr int kTagInstall = 2;
inline constexpr int kTagRemove = 3;
inline constexpr int kTagRestart = 4;
inline constexpr int kTagCloudConnect = 5;
inline constexpr int kTagChangePassword = 6;
inline constexpr int kTagRevealLog = 13;
inline constexpr int kTagRevealConfig = 14;
inline constexpr int kTagQuit = 99;

// The action items top to bottom, separators included; the status row comes
// before them. The privacy-settings items of macOS have no counterpart on a
// Linux desktop and are left out there.
const std::vector<MenuItem>& menuItems();

// Dialogs and commands. info and prompt wait for the user; open returns at
// once; runAdmin waits for the command.
struct MenuDialogs {
  std::function<void(const std::string& message)> info;
  // The answer, or none on cancel or failure.
  std::function<std::optional<std::string>(const std::string& prompt, bool hidden)> prompt;
  std::function<void(const std::string& target)> open;
  // Runs this executable with args as the administrator.
  std::function<void(const std::vector<std::string>& args)> runAdmin;
};

// Cloud Connect as the menu uses it.
struct CloudHooks {
  std::function<Result<std::string>()> hostHash;  // the host ID
  std::function<void()> startCloudConnect;        // starts the loop if enabled and not running
  std::function<void()> cloudWake;                // after the system wakes
  std::function<Result<bool>()> probeSymmetricNAT;
};

struct StatusMenuConfig {
  MenuDialogs dialogs;
  CloudHooks cloud;
  std::function<std::string()> addr;  // the listen address in use
  std::string logPath;
  std::string iniPath;
  std::string tmpDir;                 // "" : TMPDIR, else /tmp
  std::function<void()> quit;         // ends the worker
};

// The loopback URL of the web client for a listen address:
// "http://127.0.0.1" + the address from its first ":" (":8080" without one).
std::string browserURL(const std::string& addr);

// Writes text as a QR code (error correction M) into a 512x512 PNG.
Status writeQRPng(const std::string& text, const std::string& path);

class StatusMenu {
 public:
  explicit StatusMenu(StatusMenuConfig config) : config_(std::move(config)), settings_(config_.iniPath) {}
  ~StatusMenu() { wait(); }

  // A click on the item with this tag. Actions that wait (dialogs, the
  // administrator prompt, the NAT check) run on a task of their own.
  void onMenuAction(int tag);
  void onSystemDidWake();

  void cloudConnectEnable();
  void cloudChangePassword();
  void openCloudQR(const std::string& url);

  // Joins every flow started so far; later clicks start new ones.
  void wait();

 private:
  void startFlow(std::function<void()> flow);

  StatusMenuConfig config_;
  const host::Settings settings_;  // the file at config_.iniPath
  std::mutex mu_;
  std::unique_ptr<TaskGroup> tasks_ = std::make_unique<TaskGroup>("menu action");  // under mu_

};

}  // namespace vormel::platform
