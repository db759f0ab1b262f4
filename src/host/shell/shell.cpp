#include "host/shell/shell.h"

#include <algorithm>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/json_fields.h"
#include "host/router.h"
#include "host/context.h"
#include "host/services.h"
#include "host/session_port.h"
#include "host/desktop.h"
#include "host/shell/shell_ansi.h"
#include "host/shell/shell_markers.h"

namespace vormel::host {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* kBusyText =
    "terminal busy: the previous command is still running \u2014 shell_read to keep waiting for it, "
    "shell_input to type into it (answer a prompt, or ctrl_c to abort it), or shell_close to kill the "
    "terminal";

std::string newUUID() {
  uint8_t b[16] = {};
  if (!crypto::randomBytes(b)) {
    // The random source failing is not expected; fall back to a clock value
    // so ids stay unique within the process.
    auto n = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string s;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string lastBytes(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Clamped first: a wait near the duration's limit would overflow the
// deadline.
Deadline deadlineAfter(std::chrono::milliseconds d) {
  return Clock::now() + std::clamp(d, std::chrono::milliseconds::zero(), kMaxWait);
}

Error noSuchTerminal() { return Error("no such terminal", &kNoSuchTerminal); }

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// --- Terminal ---------------------------------------------------------------

Terminal::Terminal() = default;

Terminal::~Terminal() {
  if (pty) pty->kill();
  if (waiter.joinable()) waiter.join();
  pty.reset();  // joins the output reader, which uses buf and mu
}

void Terminal::scanMarkers(std::string_view filtered) {
  {
    // One reader thread calls this, so the output lands in the order the
    // shell printed it. The buffer is written under mu (the buffer's own
    // lock nests inside it), so the phase, the counters and what is stored
    // always agree.
    std::lock_guard lock(mu);
    SentinelScan r = scanSentinel(scanCarry, filtered);
    scanCarry = std::move(r.carry);
    heard += filtered.size();
    size_t pos = 0;
    auto route = [&](size_t to) {
      std::string_view part = std::string_view(r.out).substr(pos, to - pos);
      pos = to;
      if (part.empty()) return;
      switch (phase) {
        case Phase::kRaw:
        case Phase::kCommand:
          buf.write(part);
          break;
        case Phase::kAwaitingStart:
          preamble.append(part);
          if (preamble.size() > kMaxPreamble) preamble.erase(0, preamble.size() - kMaxPreamble);
          break;
        case Phase::kPrompt:
          break;
      }
    };
    for (const auto& m : r.markers) {
      route(m.at);
      if (m.start) {
        phase = Phase::kCommand;
        preamble.clear();
        continue;
      }
      // A completion without a start (a shell that printed only one of
      // them): what came before it is the command's, without the echo.
      if (phase == Phase::kAwaitingStart) buf.write(stripCommandEcho(preamble, sentLine));
      preamble.clear();
      phase = Phase::kPrompt;
      lastExit = m.status;
      markerAt = buf.tip();
      ++doneCount;
      busy = false;
    }
    route(r.out.size());
    ++changes;
  }
  changed.notify_all();
}

Terminal::Since Terminal::since() {
  std::lock_guard lock(mu);
  return {doneCount, heard};
}

void Terminal::onOutput(std::string_view piece) { scanMarkers(stripANSI(piece)); }

void Terminal::waitChange(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu);
  const uint64_t seen = changes;
  changed.wait_until(lock, until, [&] { return changes != seen; });
}

// --- Registry ---------------------------------------------------------------

Registry::Registry(SpawnFn spawn, std::shared_ptr<vormel::Clock> clock)
    : spawn_(std::move(spawn)), clock_(std::move(clock)) {}

Registry::~Registry() {
  std::jthread timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(grace_);
  }
  timer = {};
  killAll();
}

Result<Registry::Opened> Registry::open(const std::string& shell) {
  auto t = std::make_shared<Terminal>();
  t->id = newUUID();
  Terminal* raw = t.get();
  auto sp = spawn_(shell, [raw](std::string_view piece) { raw->onOutput(piece); });
  if (!sp) return fail(sp.error());
  t->shell = sp->shell;
  t->markerCapable = lowerCase(sp->shell).find("cmd") == std::string::npos;
  t->pty = std::move(sp->pty);
  t->waiter = std::jthread(guarded("shell waiter", [raw] {
    raw->pty->wait();
    {
      std::lock_guard lock(raw->mu);
      raw->running = false;
      ++raw->changes;
    }
    raw->changed.notify_all();
  }));
  Opened o{t->id, t->shell};
  std::lock_guard lock(mu_);
  terms_[t->id] = std::move(t);
  return o;
}

std::shared_ptr<Terminal> Registry::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = terms_.find(id);
  return it == terms_.end() ? nullptr : it->second;
}

std::vector<TermInfo> Registry::list() {
  std::vector<std::shared_ptr<Terminal>> ts;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : terms_) ts.push_back(t);
  }
  std::vector<TermInfo> out;
  for (auto& t : ts) {
    std::lock_guard lock(t->mu);
    out.push_back({t->id, t->shell, t->running});
  }
  return out;
}

Status Registry::close(const std::string& id) {
  std::shared_ptr<Terminal> t;
  {
    std::lock_guard lock(mu_);
    auto it = terms_.find(id);
    if (it == terms_.end()) return fail(noSuchTerminal());
    t = std::move(it->second);
    terms_.erase(it);
  }
  t->pty->kill();
  return {};
}

void Registry::killAll() {
  std::map<std::string, std::shared_ptr<Terminal>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(terms_);
  }
  for (auto& [id, t] : old) t->pty->kill();
}

std::chrono::milliseconds readTimeout(int64_t timeoutMs) {
  if (timeoutMs <= 0) return kDefaultReadTimeout;
  return timeoutMs >= kMaxWait.count() ? kMaxWait : std::chrono::milliseconds(timeoutMs);
}

ShellOutput Registry::collect(Terminal& t, Duration quiesce, Duration wallCap, Terminal::Since since,
                              std::stop_token stop) {
  const auto deadline = deadlineAfter(wallCap);
  const int64_t startCount = since.doneCount;
  uint64_t lastHeard = since.heard;
  auto lastOutput = Clock::now();
  ShellOutput r;
  for (;;) {
    int64_t from;
    {
      std::lock_guard lock(t.mu);
      from = t.reader;
    }
    auto d = t.buf.drainSince(from);
    if (!d.data.empty()) {
      r.output += d.data;
      std::lock_guard lock(t.mu);
      t.reader = d.end;
      lastOutput = Clock::now();
    }
    int64_t done;
    int lastExit;
    bool running;
    uint64_t heard;
    {
      std::lock_guard lock(t.mu);
      done = t.doneCount;
      lastExit = t.lastExit;
      running = t.running;
      heard = t.heard;
    }
    auto now = Clock::now();
    // Output the shell printed and nobody is shown (the echo of the line)
    // is activity too: the quiet period counts from it.
    if (heard != lastHeard) {
      lastHeard = heard;
      lastOutput = now;
    }
    if (done > startCount) {
      // What the command printed before its marker is in the buffer by now
      // (it is written before the count moves), possibly after the drain
      // above.
      int64_t at;
      {
        std::lock_guard lock(t.mu);
        at = t.reader;
      }
      if (auto rest = t.buf.drainSince(at); !rest.data.empty()) {
        r.output += rest.data;
        std::lock_guard lock(t.mu);
        t.reader = rest.end;
      }
      // The output ends at the marker: what was stored after it (the prompt
      // is not, but text typed at it since and its echo are) belongs to
      // what follows.
      {
        std::lock_guard lock(t.mu);
        const int64_t after = t.reader - t.markerAt;
        if (after > 0 && static_cast<uint64_t>(after) <= r.output.size()) {
          r.output.resize(r.output.size() - static_cast<size_t>(after));
          t.reader = t.markerAt;
        }
      }
      r.running = false;
      r.exit = lastExit;
      r.via = "marker";
      return r;
    }
    if (!running) {
      // The shell may have printed its last words just before it ended.
      auto rest = t.buf.drainSince(d.end);
      if (!rest.data.empty()) {
        r.output += rest.data;
        std::lock_guard lock(t.mu);
        t.reader = rest.end;
      }
      r.running = false;
      r.via = "quiesce";
      return r;
    }
    if ((!r.output.empty() || lastHeard != since.heard) && now - lastOutput >= quiesce) {
      r.running = t.markerCapable;
      r.via = r.running ? "cap" : "quiesce";
      return r;
    }
    if (now > deadline || stop.stop_requested()) {
      r.running = true;
      r.via = "cap";
      r.stopped = stop.stop_requested();
      return r;
    }
    // Woken by the output reader when a marker, output or the shell's end
    // arrives; the 50 ms bound keeps the quiesce, deadline and stop checks
    // going when nothing does.
    t.waitChange(std::min<Clock::time_point>(Clock::now() + 50ms, deadline));
  }
}

void Registry::waitMarker(Terminal& t, int64_t startCount, Duration timeout) {
  const auto until = deadlineAfter(timeout);
  while (Clock::now() < until) {
    {
      std::lock_guard lock(t.mu);
      if (t.doneCount > startCount) return;
    }
    t.waitChange(std::min<Clock::time_point>(Clock::now() + 20ms, until));
  }
}

void Registry::recoverIfDirty(Terminal& t) {
  int64_t start;
  {
    std::lock_guard lock(t.mu);
    if (!t.dirty) return;
    start = t.doneCount;
  }
  VLOG("[SHELL] recover: prior command left no completion marker (stuck at continuation prompt?), sending "
       "Ctrl+C to reset");
  (void)t.pty->interrupt(Clock::now() + 1000ms);
  (void)t.pty->write("\n", Clock::now() + 1000ms, {});
  waitMarker(t, start, 1000ms);
  bool grew;
  {
    std::lock_guard lock(t.mu);
    t.reader = t.buf.tip();
    t.dirty = false;
    t.busy = false;
    t.phase = Terminal::Phase::kPrompt;
    grew = t.doneCount > start;
  }
  VLOG("[SHELL] recover: done, clean-prompt-recovered={}", boolText(grew));
}

Result<ShellOutput> Registry::exec(const std::string& id, const std::string& cmd, Duration quiesce,
                                   Duration wallCap, std::stop_token stop) {
  auto t = get(id);
  if (!t) return fail(noSuchTerminal());
  recoverIfDirty(*t);
  Terminal::Since start;
  bool capable;
  const std::string wrapped = wrapCommand(t->shell, cmd);
  {
    std::lock_guard lock(t->mu);
    start = {t->doneCount, t->heard};
    capable = t->markerCapable;
    if (t->busy) return fail(Error(kBusyText, &kTerminalBusy));
    // Set before the write: the marker may be scanned before write returns.
    if (capable) {
      t->busy = true;
      // What the shell printed since the last command (its prompt) is not
      // this command's output, and what comes until the start marker (the
      // echo of the line) is not either.
      t->reader = t->buf.tip();
      t->phase = Terminal::Phase::kAwaitingStart;
      t->preamble.clear();
      t->sentLine = wrapped;
    }
  }
  std::string line = capable ? wrapped : cmd;
  line += '\n';
  if (auto st = t->pty->write(line, deadlineAfter(wallCap), stop); !st) {
    std::lock_guard lock(t->mu);
    if (t->doneCount == start.doneCount) {
      t->busy = false;
      t->phase = Terminal::Phase::kRaw;
    }
    return fail(st.error());
  }
  ShellOutput r = collect(*t, quiesce, wallCap, start, stop);
  // A wait cut short by the session's end saw only part of the output, so
  // the prompt checks could take a running command for a stuck prompt; the
  // next session would then interrupt it. Once the start marker has come
  // the line parsed and runs: the checks are for a line that never started.
  if (r.running && !r.exit && capable && !r.stopped) {
    std::string preamble;
    {
      std::lock_guard lock(t->mu);
      if (t->phase == Terminal::Phase::kAwaitingStart) preamble = stripCommandEcho(t->preamble, wrapped);
    }
    bool stuck = !preamble.empty() && looksStuckAtPrompt(t->shell, preamble);
    if (stuck || (!preamble.empty() && looksLikeParseError(t->shell, preamble))) {
      VLOG("[SHELL] {} tail={}", stuck ? "stuck-at-prompt" : "parse-error", quote(lastBytes(preamble, 140)));
      {
        std::lock_guard lock(t->mu);
        t->dirty = true;
        t->busy = false;
        t->phase = Terminal::Phase::kPrompt;
      }
      r.output = preamble + std::string(stuck ? kContPromptWarning : kParseErrorWarning);
      r.running = false;
      r.via = "quiesce";
    }
  }
  return r;
}

Result<ShellOutput> Registry::read(const std::string& id, Duration timeout, std::stop_token stop) {
  auto t = get(id);
  if (!t) return fail(noSuchTerminal());
  return collect(*t, 200ms, timeout, t->since(), stop);
}

Result<ShellOutput> Registry::input(const std::string& id, const std::string& text, bool ctrlC, bool enter,
                                    Duration quiesce, Duration wallCap, std::stop_token stop) {
  auto t = get(id);
  if (!t) return fail(noSuchTerminal());
  Terminal::Since start;
  {
    std::lock_guard lock(t->mu);
    start = {t->doneCount, t->heard};
    // Text typed at the shell's prompt: what follows (the echo, what it
    // starts) is shown as it comes. Typed into a running command, its
    // output goes on as before.
    if (t->phase == Terminal::Phase::kPrompt && (!text.empty() || enter)) t->phase = Terminal::Phase::kRaw;
  }
  const Deadline writeDeadline = deadlineAfter(wallCap);
  if (ctrlC) {
    if (auto st = t->pty->interrupt(writeDeadline); !st) return fail(st.error());
    std::lock_guard lock(t->mu);
    t->busy = false;
    t->dirty = false;
    // The command is abandoned: the output that follows is the terminal's.
    t->phase = Terminal::Phase::kRaw;
  }
  if (!text.empty()) {
    if (auto st = t->pty->write(text, writeDeadline, stop); !st) return fail(st.error());
  }
  if (enter) {
    if (auto st = t->pty->write("\n", writeDeadline, stop); !st) return fail(st.error());
  }
  ShellOutput r = collect(*t, quiesce, wallCap, start, stop);
  if (r.running) {
    std::lock_guard lock(t->mu);
    if (!t->busy) r.running = false;
  }
  return r;
}

uint64_t Registry::cancelGrace() {
  std::jthread old;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    old = std::move(grace_);
    old.request_stop();  // under mu_: a firing timer checks it under mu_
    gen = ++generation_;
  }
  return gen;  // old joins here, outside mu_
}

void Registry::armGrace(Duration d, uint64_t generation) {
  std::jthread old;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (generation != generation_) {
      VLOG("[SHELL] grace timer not armed: a newer session has started");
      return;
    }
    old = std::move(grace_);
    old.request_stop();
    // The deadline is taken now, not when the thread gets to run.
    const auto deadline = clock_->after(d);
    grace_ = std::jthread(guarded("shell grace timer", [this, deadline](std::stop_token stop) {
      clock_->sleepUntil(stop, deadline);
      std::map<std::string, std::shared_ptr<Terminal>> doomed;
      {
        std::lock_guard lock(mu_);
        if (stop.stop_requested()) return;
        doomed.swap(terms_);
      }
      if (!doomed.empty()) VLOG("[SHELL] grace period over, killing {} terminal(s)", doomed.size());
      for (auto& [id, t] : doomed) t->pty->kill();
    }));
  }
}

void Registry::requestStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  grace_.request_stop();  // under mu_: a firing timer checks it under mu_
}

void Registry::join() {
  std::jthread timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(grace_);
  }
  if (timer.joinable()) timer.join();
}

bool Registry::graceArmed() {
  std::lock_guard lock(mu_);
  return grace_.joinable() && !grace_.get_stop_token().stop_requested();
}

// --- session glue -----------------------------------------------------------

namespace {

nlohmann::json resultJSON(const char* type, const std::string& req, const ShellOutput& r) {
  nlohmann::json j = {{"type", type}, {"req", req}, {"output", r.output}, {"running", r.running}};
  if (r.exit) j["exit"] = *r.exit;
  return j;
}

void sendShellError(SessionPort& s, const std::string& req, const Error& e) {
  s.writeJSON({{"type", "shell-error"}, {"req", req}, {"msg", e.message()}});
}

Error tooLong(const char* what, size_t size, size_t limit) {
  return Error(fmt::format("{} too long: {} bytes, at most {}", what, size, limit));
}

std::string exitText(const ShellOutput& r) { return r.exit ? std::to_string(*r.exit) : "nil"; }

long long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A request that waits for its terminal: runs on one of the session's
// tasks, which the session joins before it goes away.
using WaitingRequest = void (*)(SessionPort& s, Registry& reg, const nlohmann::json& msg,
                                std::stop_token stop);
// A request answered at once, on the reader.
using ShortRequest = void (*)(SessionPort& s, Registry& reg, const nlohmann::json& msg);

void openShell(SessionPort& s, Registry& reg, const nlohmann::json& msg, std::stop_token) {
  FieldReader f(msg);
  std::string req, shell;
  f.get("req", req);
  f.get("shell", shell);
  if (shell.size() > kMaxShellPath) {
    VLOG("[SHELL] open req={} ERROR shell path of {} bytes", req, shell.size());
    return sendShellError(s, req, tooLong("shell path", shell.size(), kMaxShellPath));
  }
  VLOG("[SHELL] recv open req={} shell={}", req, quote(shell));
  auto o = reg.open(shell);
  if (!o) {
    VLOG("[SHELL] open req={} ERROR {}", req, o.error().message());
    return sendShellError(s, req, o.error());
  }
  VLOG("[SHELL] send opened req={} id={} shell={}", req, o->id, o->shell);
  s.writeJSON({{"type", "shell-opened"}, {"req", req}, {"id", o->id}, {"shell", o->shell}});
}

void execInShell(SessionPort& s, Registry& reg, const nlohmann::json& msg, std::stop_token stop) {
  const auto t0 = Clock::now();
  FieldReader f(msg);
  std::string req, id, cmd;
  f.get("req", req);
  f.get("id", id);
  f.get("cmd", cmd);
  if (cmd.size() > kMaxShellText) {
    VLOG("[SHELL] exec req={} ERROR command of {} bytes", req, cmd.size());
    return sendShellError(s, req, tooLong("command", cmd.size(), kMaxShellText));
  }
  VLOG("[SHELL] recv exec req={} id={} cmd={}", req, id, quote(cmd));
  auto r = reg.exec(id, cmd, 2000ms, 30000ms, stop);
  if (!r) {
    VLOG("[SHELL] exec req={} ERROR {}", req, r.error().message());
    return sendShellError(s, req, r.error());
  }
  VLOG("[SHELL] send exec-result req={} dt={}ms running={} exit={} outlen={} via={}", req, msSince(t0),
       boolText(r->running), exitText(*r), r->output.size(), r->via);
  s.writeJSON(resultJSON("shell-exec-result", req, *r));
}

void readShell(SessionPort& s, Registry& reg, const nlohmann::json& msg, std::stop_token stop) {
  const auto t0 = Clock::now();
  FieldReader f(msg);
  std::string req, id;
  int64_t timeoutMs = 0;
  f.get("req", req);
  f.get("id", id);
  f.get("timeout_ms", timeoutMs);
  auto timeout = readTimeout(timeoutMs);
  VLOG("[SHELL] recv read req={} id={} timeout={}", req, id, formatDuration(timeout));
  auto r = reg.read(id, timeout, stop);
  if (!r) {
    VLOG("[SHELL] read req={} ERROR {}", req, r.error().message());
    return sendShellError(s, req, r.error());
  }
  VLOG("[SHELL] send read-result req={} dt={}ms running={} exit={} outlen={} via={}", req, msSince(t0),
       boolText(r->running), exitText(*r), r->output.size(), r->via);
  s.writeJSON(resultJSON("shell-read-result", req, *r));
}

void inputToShell(SessionPort& s, Registry& reg, const nlohmann::json& msg, std::stop_token stop) {
  FieldReader f(msg);
  std::string req, id, text;
  bool enter = false, ctrlC = false;
  f.get("req", req);
  f.get("id", id);
  f.get("text", text);
  f.get("enter", enter);
  f.get("ctrl_c", ctrlC);
  if (text.size() > kMaxShellText) {
    VLOG("[SHELL] input req={} ERROR text of {} bytes", req, text.size());
    return sendShellError(s, req, tooLong("input text", text.size(), kMaxShellText));
  }
  VLOG("[SHELL] recv input req={} id={} textlen={} enter={} ctrl_c={}", req, id, text.size(), boolText(enter),
       boolText(ctrlC));
  auto r = reg.input(id, text, ctrlC, enter, 800ms, 5000ms, stop);
  if (!r) {
    VLOG("[SHELL] input req={} ERROR {}", req, r.error().message());
    return sendShellError(s, req, r.error());
  }
  s.writeJSON(resultJSON("shell-input-result", req, *r));
}

void closeShell(SessionPort& s, Registry& reg, const nlohmann::json& msg) {
  FieldReader f(msg);
  std::string req, id;
  f.get("req", req);
  f.get("id", id);
  VLOG("[SHELL] recv close req={} id={}", req, id);
  if (auto st = reg.close(id); !st) return sendShellError(s, req, st.error());
  s.writeJSON({{"type", "shell-closed"}, {"req", req}, {"id", id}});
}

void closeAllShells(SessionPort& s, Registry& reg, const nlohmann::json& msg) {
  FieldReader f(msg);
  std::string req;
  f.get("req", req);
  reg.killAll();
  s.writeJSON({{"type", "shell-closed-all"}, {"req", req}});
}

void listShells(SessionPort& s, Registry& reg, const nlohmann::json& msg) {
  FieldReader f(msg);
  std::string req;
  f.get("req", req);
  nlohmann::json terms = nlohmann::json::array();
  for (auto& t : reg.list()) terms.push_back({{"id", t.id}, {"shell", t.shell}, {"running", t.running}});
  s.writeJSON({{"type", "shell-list-result"}, {"req", req}, {"terminals", terms}});
}

// Requests of a session whose feature has not started (no registry) are
// dropped.
template <WaitingRequest Run>
void startShellTask(SessionPort& s, Incoming m) {
  auto& st = s.state<ShellSessionState>();
  std::shared_ptr<Registry> reg = st.shells;
  if (!reg) return;
  if (st.waiting.fetch_add(1) >= kMaxWaitingShellRequests) {
    st.waiting.fetch_sub(1);
    FieldReader f(m.obj);
    std::string req;
    f.get("req", req);
    VLOG("[SHELL] {} req={} refused: {} requests already waiting", m.type, req, kMaxWaitingShellRequests);
    return sendShellError(s, req,
                          Error(fmt::format("too many shell requests waiting (at most {})", kMaxWaitingShellRequests)));
  }
  SessionPort* sp = &s;  // the session joins its tasks before it goes away
  std::atomic<int>* waiting = &st.waiting;  // lives as long as the session
  s.tasks().start([sp, reg, waiting, type = m.type, msg = std::move(m.obj)](std::stop_token stop) {
    try {
      Run(*sp, *reg, msg, stop);
    } catch (const std::exception& e) {
      VLOG("[SHELL] {} failed: {}", type, e.what());
    }
    waiting->fetch_sub(1);
  });
}

template <ShortRequest Run>
void answerShell(SessionPort& s, Incoming m) {
  Registry* shells = s.state<ShellSessionState>().shells.get();
  if (shells == nullptr) return;
  Run(s, *shells, m.obj);
}

// The four requests that wait for a terminal run on the session's tasks;
// listing and closing answer at once.
constexpr RouteEntry kShellRoutes[] = {
    {"shell-open", RunMode::kTask, startShellTask<openShell>},
    {"shell-exec", RunMode::kTask, startShellTask<execInShell>},
    {"shell-read", RunMode::kTask, startShellTask<readShell>},
    {"shell-input", RunMode::kTask, startShellTask<inputToShell>},
    {"shell-list", RunMode::kInline, answerShell<listShells>},
    {"shell-close", RunMode::kInline, answerShell<closeShell>},
    {"shell-close-all", RunMode::kInline, answerShell<closeAllShells>},
};

}  // namespace

void startShellFeature(SessionPort& s, bool ownsGrace) {
  auto& st = s.state<ShellSessionState>();
  st.shells = s.host().services ? s.host().services->shells() : nullptr;
  st.armsGrace = ownsGrace;
  if (st.shells && ownsGrace) st.generation = st.shells->cancelGrace();
}

void stopShellFeature(SessionPort& s) {
  auto& st = s.state<ShellSessionState>();
  if (st.shells && st.armsGrace) st.shells->armGrace(kShellGrace, st.generation);
}

void shellSessionReplaced(SessionPort& s) {
  if (auto& shells = s.state<ShellSessionState>().shells) (void)shells->cancelGrace();
}

std::span<const RouteEntry> shellRoutes() { return kShellRoutes; }

}  // namespace vormel::host
