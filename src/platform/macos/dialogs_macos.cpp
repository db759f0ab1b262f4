#include "platform/macos/dialogs_macos.h"

#include <string_view>

#include "base/log.h"
#include "base/subprocess.h"

namespace vormel::platform {
namespace {

// Dialog answers are short; a prompt's answer is bounded like any input.
constexpr size_t kAnswerLimit = 64 * 1024;

constexpr std::string_view kAnswerMarker = "text returned:";

}  // namespace

std::string osaQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string osaInfoScript(const std::string& message) {
  return "display dialog " + osaQuote(message) +
         " buttons {\"OK\"} default button \"OK\" with title \"Vormel\"";
}

std::string osaPromptScript(const std::string& prompt, bool hidden) {
  std::string script = "display dialog " + osaQuote(prompt) + " default answer \"\" with title \"Vormel\"";
  if (hidden) script += " with hidden answer";
  return script;
}

std::string osaAdminScript(const std::string& exe, const std::vector<std::string>& args) {
  std::string command = shellQuote(exe);
  for (const auto& a : args) command += " " + shellQuote(a);
  return "do shell script " + osaQuote(command) + " with administrator privileges";
}

std::optional<std::string> osaPromptAnswer(const std::string& out) {
  auto at = out.find(kAnswerMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string answer = out.substr(at + kAnswerMarker.size());
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

MenuDialogs MacDialogs::dialogs() {
  MenuDialogs d;
  auto cancelled = [this] { return closing_.stop_requested(); };
  d.info = [cancelled](const std::string& message) {
    if (cancelled()) return;
    auto r = runCommand({"osascript", "-e", osaInfoScript(message)}, cancelled, kAnswerLimit);
    if (!r) VLOG("osascript launch: {}", r.error().message());
  };
  d.prompt = [cancelled](const std::string& prompt, bool hidden) -> std::optional<std::string> {
    if (cancelled()) return std::nullopt;
    auto r = runCommand({"osascript", "-e", osaPromptScript(prompt, hidden)}, cancelled, kAnswerLimit);
    if (!r) {
      VLOG("osascript launch: {}", r.error().message());
      return std::nullopt;
    }
    if (r->status != 0) return std::nullopt;  // Cancel (error -128) or any other failure
    return osaPromptAnswer(r->out);
  };
  d.open = [this](const std::string& target) {
    // Started without waiting for it; its task reaps it.
    opens_->start([target](std::stop_token) {
      auto r = runCommand({"open", target}, nullptr, 4096);
      if (!r) VLOG("open launch: {}", r.error().message());
    });
  };
  d.runAdmin = [this, cancelled](const std::vector<std::string>& args) {
    // The exit status is not examined: the system's authentication prompt
    // and the service command's own log are what the user sees.
    auto r = runCommand({"osascript", "-e", osaAdminScript(exe_, args)}, cancelled, kAnswerLimit);
    if (!r) VLOG("osascript launch: {}", r.error().message());
  };
  return d;
}

void MacDialogs::close() {
  closing_.request_stop();
  opens_->stopAndJoin();
}

void MacDialogs::waitOpens() {
  opens_->stopAndJoin();
  opens_ = std::make_unique<TaskGroup>("open");
}

}  // namespace vormel::platform
