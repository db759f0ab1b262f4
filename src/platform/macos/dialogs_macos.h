// The menu's dialogs and commands on a macOS desktop, built everywhere so
// that they run under test with fake commands: AppleScript "display dialog"
// through osascript for messages and questions, "open" for files, folders
// and URLs, and "do shell script ... with administrator privileges" for the
// administrator prompt. Every program is run without a shell, each argument
// a word of its own. Text that goes into a script goes in as an AppleScript
// string literal (osaQuote), and the administrator command quotes each of
// its words for the shell first (shellQuote), so neither a message nor a
// path can end the literal or split into other words.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/task.h"
#include "platform/status_menu.h"

namespace vormel::platform {

// The AppleScript string literal of text: backslashes doubled, double quotes
// escaped, the whole in double quotes. Line breaks stay as they are, which a
// literal may hold.
std::string osaQuote(const std::string& text);

// The text as one word for /bin/sh: in single quotes, each ' written '\''.
std::string shellQuote(const std::string& word);

// The scripts the dialogs run, exactly as osascript receives them after -e.
std::string osaInfoScript(const std::string& message);
std::string osaPromptScript(const std::string& prompt, bool hidden);
// exe and args, each quoted for the shell, in a "do shell script" literal.
std::string osaAdminScript(const std::string& exe, const std::vector<std::string>& args);

// A prompt's answer from what osascript printed: everything after
// "text returned:" without trailing carriage returns and line feeds; none
// when the marker is missing.
std::optional<std::string> osaPromptAnswer(const std::string& out);

class MacDialogs {
 public:
  // exe: the absolute path of this executable, run as the administrator for
  // the service commands. osascript and open are looked up in PATH.
  explicit MacDialogs(std::string exe) : exe_(std::move(exe)) {}
  ~MacDialogs() { close(); }
  MacDialogs(const MacDialogs&) = delete;
  MacDialogs& operator=(const MacDialogs&) = delete;

  // The functions the menu calls; they stay valid while this object lives.
  MenuDialogs dialogs();

  // Ends open dialogs and waits for the open runs still going; dialogs asked
  // for afterwards answer at once as cancelled.
  void close();

  // Joins the open runs that have been started so far (tests).
  void waitOpens();

 private:
  const std::string exe_;
  std::stop_source closing_;
  std::unique_ptr<TaskGroup> opens_ = std::make_unique<TaskGroup>("open");
};

}  // namespace vormel::platform
