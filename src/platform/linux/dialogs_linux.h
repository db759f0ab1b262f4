// The menu's dialogs and commands on a Linux desktop: zenity for messages
// and questions, xdg-open for files, folders and URLs, pkexec for the
// administrator prompt. Every program is run without a shell, each argument
// a word of its own, so no text the user or a setting supplies is ever
// parsed as a command.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "base/task.h"
#include "platform/status_menu.h"

namespace vormel::platform {

class LinuxDialogs {
 public:
  // exe: this executable, run by pkexec for the service commands.
  explicit LinuxDialogs(std::string exe) : exe_(std::move(exe)) {}
  ~LinuxDialogs() { close(); }
  LinuxDialogs(const LinuxDialogs&) = delete;
  LinuxDialogs& operator=(const LinuxDialogs&) = delete;

  // The functions the menu calls; they stay valid while this object lives.
  MenuDialogs dialogs();

  // Ends open dialogs and waits for the xdg-open runs still going; dialogs
  // asked for afterwards answer at once as cancelled.
  void close();

  // Joins the xdg-open runs that have been started so far (tests).
  void waitOpens();

 private:
  const std::string exe_;
  std::stop_source closing_;
  std::unique_ptr<TaskGroup> opens_ = std::make_unique<TaskGroup>("xdg-open");
};

}  // namespace vormel::platform
