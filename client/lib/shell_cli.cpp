/*
 * Turns the words of one shell command into a JSON request, sends it over an open channel, and
 * turns the matching reply into printed output and an exit status. shellRequest does no I/O, so
 * bad arguments are found without a connection. shellCall pairs request and reply by their "req"
 * string. nameCliCommandsWhenBusy edits the reply in place, so it must run before printShellReply
 * for its wording to show.
 */
#include "client/lib/shell_cli.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/crypto.h"

namespace vormel::client {
namespace {

using Clock = std::chrono::steady_clock;

// Adds no quoting, so word boundaries become plain spaces; a `from` at or past the end gives an
// empty string.
std::string joined(const std::vector<std::string>& words, size_t from) {
  std::string s;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) s += ' ';
    s += words[i];
  }
  return s;
}

// The whole string must be a number: "250" passes, while "250ms" stops early and fails, as do an
// empty string and a value beyond int64_t.
bool parseMs(const std::string& s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<nlohmann::json> shellRequest(const std::vector<std::string>& args, const std::string& req) {
  if (args.empty()) return fail("shell: missing command (open, exec, read, input, list, close, close-all)");
  const std::string& verb = args[0];
  // The type is built before the verb is checked; an unknown verb fails in the last branch, so
  // this object is never returned for it.
  nlohmann::json j = {{"type", "shell-" + verb}, {"req", req}};
  auto needId = [&]() -> Status {
    if (args.size() < 2 || args[1].empty()) return fail("shell " + verb + ": missing terminal id");
    j["id"] = args[1];
    return {};
  };
  if (verb == "open") {
    if (args.size() > 2) return fail("shell open: at most one program");
    j["shell"] = args.size() == 2 ? args[1] : "";
  } else if (verb == "exec") {
    if (auto st = needId(); !st) return fail(st.error());
    if (args.size() < 3) return fail("shell exec: missing command");
    j["cmd"] = joined(args, 2);
  } else if (verb == "read") {
    if (auto st = needId(); !st) return fail(st.error());
    int64_t ms = 0;
    if (args.size() > 3 || (args.size() == 3 && !parseMs(args[2], ms))) {
      return fail("shell read: the timeout is a number of milliseconds");
    }
    // Stays 0 when no timeout was given. shellCall reads this same field to stretch its own wait.
    j["timeout_ms"] = ms;
  } else if (verb == "input") {
    if (auto st = needId(); !st) return fail(st.error());
    bool enter = false, ctrlC = false;
    std::vector<std::string> words;
    bool flags = true;
    for (size_t i = 2; i < args.size(); ++i) {
      // Flags count only before the first plain word or "--", so text may contain them: `input 3
      // --enter y --ctrl-c` sends "y --ctrl-c" with enter set and ctrl_c not.
      if (flags && args[i] == "--") {
        flags = false;
      } else if (flags && args[i] == "--enter") {
        enter = true;
      } else if (flags && args[i] == "--ctrl-c") {
        ctrlC = true;
      } else {
        flags = false;
        words.push_back(args[i]);
      }
    }
    j["text"] = joined(words, 0);
    j["enter"] = enter;
    j["ctrl_c"] = ctrlC;
  } else if (verb == "close") {
    if (auto st = needId(); !st) return fail(st.error());
    if (args.size() > 2) return fail("shell close: one terminal id");
  } else if (verb == "list" || verb == "close-all") {
    if (args.size() > 1) return fail("shell " + verb + ": no arguments");
  } else {
    return fail("shell: unknown command \"" + verb + "\"");
  }
  return j;
}

Result<nlohmann::json> shellCall(protocol::SecureChannel& ch, const nlohmann::json& request) {
  std::string text = request.dump();
  if (auto st = ch.writeMessage(net::kTextMessage, crypto::bytesOf(text)); !st) return fail(st.error());
  const std::string req = request["req"];
  // The host answers within its own caps (30 s for exec, the asked timeout
  // for read); allow for them.
  int64_t waitMs = 60000;
  // A read asking for 5000 ms waits up to 65000 ms here, so the host's own timeout runs out first.
  if (request.contains("timeout_ms")) waitMs += request["timeout_ms"].get<int64_t>();
  // Set once, before the loop: a steady flow of unrelated messages cannot push the deadline back.
  ch.setReadDeadline(Clock::now() + std::chrono::milliseconds(waitMs));
  for (;;) {
    auto m = ch.readMessage();
    if (!m) return fail(Error::wrap("waiting for the reply", m.error()));
    if (m->type != net::kTextMessage) continue;
    // With exceptions off, malformed text gives a discarded value, which the object check below
    // skips.
    auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
    if (!j.is_object()) continue;
    auto it = j.find("req");
    if (it != j.end() && it->is_string() && *it == req) return j;
  }
}

// Replies other than a busy error pass through unchanged. An empty id is shown as the literal word
// ID.
void nameCliCommandsWhenBusy(nlohmann::json& reply, const std::string& id) {
  if (reply.value("type", "") != "shell-error") return;
  const std::string msg = reply.value("msg", "");
  if (!msg.starts_with("terminal busy")) return;
  const std::string t = id.empty() ? "ID" : id;
  reply["msg"] = "terminal busy: the previous command is still running \u2014 `vormel-client shell read " + t +
                 "` to keep waiting for it, `vormel-client shell input " + t +
                 " TEXT` to type into it (answer a prompt, or --ctrl-c to abort it), or `vormel-client shell close " +
                 t + "` to kill the terminal";
}

int printShellReply(const nlohmann::json& reply, bool text, std::FILE* out, std::FILE* err) {
  const std::string type = reply.value("type", "");
  int status = 0;
  if (type == "shell-error") {
    status = 1;
  } else if (type == "shell-exec-result" || type == "shell-read-result" || type == "shell-input-result") {
    auto e = reply.find("exit");
    if (e != reply.end() && e->is_number_integer()) {
      // Keeps the low eight bits, the part a process exit status can carry: -1 becomes 255.
      status = e->get<int>() & 0xff;
    } else {
      status = reply.value("running", false) ? kStillRunningStatus : kNoStatus;
    }
  }
  if (!text) {
    // Command output may hold invalid UTF-8, on which dump throws by default; replacing the bad
    // bytes still yields one JSON line.
    std::fprintf(out, "%s\n", reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return status;
  }
  if (type == "shell-error") {
    std::fprintf(err, "shell error: %s\n", reply.value("msg", "").c_str());
  } else if (type == "shell-opened") {
    std::fprintf(out, "%s\n", reply.value("id", "").c_str());
  } else if (type == "shell-closed") {
    std::fprintf(out, "closed %s\n", reply.value("id", "").c_str());
  } else if (type == "shell-closed-all") {
    std::fprintf(out, "closed all\n");
  } else if (type == "shell-list-result") {
    for (auto& t : reply.value("terminals", nlohmann::json::array())) {
      std::fprintf(out, "%s %s %s\n", t.value("id", "").c_str(), t.value("shell", "").c_str(),
                   t.value("running", false) ? "running" : "exited");
    }
  } else {
    // Exec, read and input results land here. Output goes to `out` and the status notes to `err`,
    // so piped output holds no notes.
    std::string o = reply.value("output", "");
    std::fwrite(o.data(), 1, o.size(), out);
    // Ends an unfinished last line, so the status note starts on its own line in a terminal.
    if (!o.empty() && o.back() != '\n') std::fputc('\n', out);
    if (reply.contains("exit")) {
      std::fprintf(err, "[exit %d]\n", reply["exit"].get<int>());
    } else if (reply.value("running", false)) {
      std::fprintf(err, "[still running: shell read to keep waiting]\n");
    } else {
      std::fprintf(err, "[ended without an exit status]\n");
    }
  }
  return status;
}

}  // namespace vormel::client
