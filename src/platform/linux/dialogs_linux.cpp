#include "platform/linux/dialogs_linux.h"

#include "base/log.h"
#include "base/subprocess.h"

namespace vormel::platform {
namespace {

// Dialog answers are short; a prompt's answer is bounded like any input.
constexpr size_t kAnswerLimit = 64 * 1024;

}  // namespace

MenuDialogs LinuxDialogs::dialogs() {
  MenuDialogs d;
  auto cancelled = [this] { return closing_.stop_requested(); };
  d.info = [cancelled](const std::string& message) {
    if (cancelled()) return;
    // --no-markup: the message is shown as it is, whatever it holds.
    auto r = runCommand({"zenity", "--info", "--title=Vormel", "--no-markup", "--text", message}, cancelled,
                        kAnswerLimit);
    if (!r) VLOG("zenity launch: {}", r.error().message());
  };
  d.prompt = [cancelled](const std::string& prompt, bool hidden) -> std::optional<std::string> {
    if (cancelled()) return std::nullopt;
    std::vector<std::string> argv = {"zenity", "--entry", "--title=Vormel", "--text", prompt};
    if (hidden) argv.push_back("--hide-text");
    auto r = runCommand(argv, cancelled, kAnswerLimit);
    if (!r) {
      VLOG("zenity launch: {}", r.error().message());
      return std::nullopt;
    }
    if (r->status != 0) return std::nullopt;  // cancelled or closed
    std::string answer = r->out;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  };
  d.open = [this](const std::string& target) {
    // Started without waiting for it; its task reaps it.
    opens_->start([target](std::stop_token) {
      auto r = runCommand({"xdg-open", target}, nullptr, 4096);
      if (!r) VLOG("xdg-open launch: {}", r.error().message());
    });
  };
  d.runAdmin = [this, cancelled](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pkexec", exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    // The exit status is not examined: the authentication prompt and the
    // service command's own log are what the user sees.
    auto r = runCommand(argv, cancelled, kAnswerLimit);
    if (!r) VLOG("pkexec launch: {}", r.error().message());
  };
  return d;
}

void LinuxDialogs::close() {
  closing_.request_stop();
  opens_->stopAndJoin();
}

void LinuxDialogs::waitOpens() {
  opens_->stopAndJoin();
  opens_ = std::make_unique<TaskGroup>("xdg-open");
}

}  // namespace vormel::platform
