#include "platform/wayland/pasteboard_wayland.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "platform/wayland/mutter_session.h"

namespace vormel::platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadTimeout = std::chrono::seconds(3);
constexpr size_t kMaxRead = size_t{64} << 20;
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kPasteWait = std::chrono::seconds(3);
constexpr auto kReadRetry = std::chrono::milliseconds(10);

constexpr const char* kTextMimes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
constexpr const char* kTextReadOrder[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING"};
constexpr const char* kPng = "image/png";
constexpr const char* kURIList = "text/uri-list";

bool isPNG(std::span<const uint8_t> b) {
  static constexpr uint8_t kSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= sizeof kSig && std::equal(std::begin(kSig), std::end(kSig), b.begin());
}

bool isTextMime(std::string_view m) {
  return std::any_of(std::begin(kTextMimes), std::end(kTextMimes), [&](const char* t) { return m == t; });
}

bool has(const std::vector<std::string>& mimes, std::string_view m) {
  return std::find(mimes.begin(), mimes.end(), m) != mimes.end();
}

// Milliseconds left until deadline, at least 0.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Reads an a{sv} of SelectionOwnerChanged: the types and whether the
// session itself owns the selection.
int readOwnerOptions(sd_bus_message* m, std::vector<std::string>* mimes, bool* ours) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if (std::strcmp(key, "mime-types") == 0) {
      // Mutter wraps the list in a structure: (as).
      if ((r = sd_bus_message_enter_container(m, 'v', "(as)")) < 0) return r;
      if ((r = sd_bus_message_enter_container(m, 'r', "as")) < 0) return r;
      char** strv = nullptr;
      if ((r = sd_bus_message_read_strv(m, &strv)) < 0) return r;
      for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
        mimes->emplace_back(*s);
        free(*s);
      }
      free(strv);
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if (std::strcmp(key, "session-is-owner") == 0) {
      if ((r = sd_bus_message_enter_container(m, 'v', "b")) < 0) return r;
      int b = 0;
      if ((r = sd_bus_message_read(m, "b", &b)) < 0) return r;
      *ours = b != 0;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::shared_ptr<MutterPasteboard>> MutterPasteboard::create(std::shared_ptr<MutterSession> session) {
  auto pb = std::shared_ptr<MutterPasteboard>(new MutterPasteboard(std::move(session)));
  MutterPasteboard* self = pb.get();
  pb->session_->setSignalHandler("SelectionOwnerChanged", [self](sd_bus_message* m) { self->onOwnerChanged(m); });
  pb->session_->setSignalHandler("SelectionTransfer", [self](sd_bus_message* m) { self->onTransfer(m); });
  Status st = pb->enable();
  if (!st) {
    pb->session_->setSignalHandler("SelectionOwnerChanged", {});
    pb->session_->setSignalHandler("SelectionTransfer", {});
    return fail(Error::wrap("enable the session's clipboard", st.error()));
  }
  pb->thread_ = std::jthread([self](std::stop_token stop) { self->serveTransfers(stop); });
  return pb;
}

MutterPasteboard::MutterPasteboard(std::shared_ptr<MutterSession> session) : session_(std::move(session)) {}

Status MutterPasteboard::enable() {
  const uint64_t gen = session_->generation();
  Status st = session_->call("EnableClipboard", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); });
  if (st) enabledGeneration_.store(gen);
  return st;
}

void MutterPasteboard::ensureEnabled() {
  if (enabledGeneration_.load() == session_->generation() || session_->closed()) return;
  // A new remote-desktop session (the monitors changed): its clipboard
  // starts disabled and empty of ours.
  {
    std::lock_guard lock(mu_);
    content_ = Content{};
    ownerMimes_.clear();
    ++seq_;
  }
  if (Status st = enable(); !st) VLOG("clipboard: enable the new session's clipboard: {}", st.error().message());
}

MutterPasteboard::~MutterPasteboard() {
  session_->setSignalHandler("SelectionOwnerChanged", {});
  session_->setSignalHandler("SelectionTransfer", {});
  // A call takes the session's bus lock, under which the bus thread runs a
  // handler it looked up before: once it returns, no handler of ours runs.
  (void)session_->call("DisableClipboard");
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void MutterPasteboard::onOwnerChanged(sd_bus_message* signal) {
  std::vector<std::string> mimes;
  bool ours = false;
  if (readOwnerOptions(signal, &mimes, &ours) < 0) return;
  if (ours) return;  // our own SetSelection, counted when it was made
  std::lock_guard lock(mu_);
  content_ = Content{};
  ownerMimes_ = std::move(mimes);
  ++seq_;
}

void MutterPasteboard::onTransfer(sd_bus_message* signal) {
  const char* mime = nullptr;
  uint32_t serial = 0;
  if (sd_bus_message_read(signal, "su", &mime, &serial) < 0) return;
  uint64_t cookie = 0;
  sd_bus_message_get_cookie(signal, &cookie);
  std::lock_guard lock(mu_);
  if (transfers_.size() >= 64) return;  // Mutter asks one at a time per reader; more is a runaway
  // Which of our offers Mutter asks for: it sends the requests of a new
  // owner's first readers (its clipboard manager) before its answer to our
  // SetSelection, so a request belongs to the first offer answered after it
  // (Mutter numbers its messages in the order it sends them), else to the
  // last. Every answer before this request was noted already: an offer
  // holds the bus lock until its answer is noted.
  std::shared_ptr<const Content> content = offers_.empty() ? nullptr : offers_.back().second;
  for (const auto& [replyCookie, c] : offers_) {
    if (replyCookie > cookie) {
      content = c;
      break;
    }
  }
  transfers_.push_back(Transfer{mime, serial, std::move(content)});
  changed_.notify_all();
}

void MutterPasteboard::serveTransfers(std::stop_token stop) {
  // A reader that closes its end early must not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    Transfer t;
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait(lock, stop, [&] { return !transfers_.empty(); })) return;
      t = std::move(transfers_.front());
      transfers_.pop_front();
    }
    serve(t);
    timespec zero{};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
}

void MutterPasteboard::serve(const Transfer& t) {
  std::string data;
  bool known = false;
  const bool pasting = t.content && t.content->pasting;
  if (const Content* c = t.content.get()) {
    if (isTextMime(t.mime) && (!c->text.empty() || c->png.empty())) {
      data = c->text;
      known = true;
    } else if (t.mime == kPng && !c->png.empty()) {
      data.assign(c->png.begin(), c->png.end());
      known = true;
    }
  }
  int fd = -1;
  Status st = session_->call(
      "SelectionWrite", [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", t.serial); },
      [&](sd_bus_message* reply) {
        int got = -1;
        int r = sd_bus_message_read(reply, "h", &got);
        if (r >= 0) fd = fcntl(got, F_DUPFD_CLOEXEC, 3);
        return r;
      });
  bool ok = st.has_value() && fd >= 0 && known;
  if (fd >= 0) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + kWriteTimeout;
    size_t at = 0;
    while (ok && at < data.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, msLeft(deadline)) <= 0) {
        ok = false;
        break;
      }
      const ssize_t n = write(fd, data.data() + at, data.size() - at);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) ok = false;
      if (n > 0) at += static_cast<size_t>(n);
    }
    close(fd);
  }
  // A failed SelectionWrite is a reader that went away or a request our
  // next offer made void (Mutter's clipboard manager asks every new owner).
  (void)session_->call("SelectionWriteDone", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ub", t.serial, static_cast<int>(ok));
  });
  if (ok && pasting) {
    std::lock_guard lock(mu_);
    ++pastesServed_;
  }
}

Status MutterPasteboard::offer(const Content& c) {
  auto kept = std::make_shared<const Content>(c);
  std::vector<const char*> mimes;
  if (!c.text.empty() || c.png.empty()) mimes.insert(mimes.end(), std::begin(kTextMimes), std::end(kTextMimes));
  if (!c.png.empty()) mimes.push_back(kPng);
  mimes.push_back(nullptr);
  // Noted while the reply is read, under the session's bus lock, so that
  // no request sent after the reply is looked at before it.
  auto noteReply = [&](sd_bus_message* reply) {
    uint64_t cookie = 0;
    sd_bus_message_get_cookie(reply, &cookie);
    std::lock_guard lock(mu_);
    offers_.emplace_back(cookie, kept);
    if (offers_.size() > 4) offers_.erase(offers_.begin());
    return 0;
  };
  return session_->call("SetSelection", [&](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "mime-types");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(mimes.data()));
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    return r;
  }, noteReply);
}

std::vector<uint8_t> MutterPasteboard::read(const std::string& mime) {
  int fd = -1;
  Status st;
  // Mutter finishes a read on its side a moment after we saw its end, and
  // refuses another until then ("Tried to read in parallel"): a failed
  // request is made again for a while.
  const auto giveUp = Clock::now() + kReadTimeout;
  for (;;) {
    st = session_->call(
        "SelectionRead", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", mime.c_str()); },
        [&](sd_bus_message* reply) {
          int got = -1;
          int r = sd_bus_message_read(reply, "h", &got);
          if (r >= 0) fd = fcntl(got, F_DUPFD_CLOEXEC, 3);
          return r;
        });
    if (st || session_->closed() || Clock::now() >= giveUp) break;
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kReadRetry);
  }
  if (!st || fd < 0) {
    if (!st) VLOG("clipboard: read {}: {}", mime, st.error().message());
    if (fd >= 0) close(fd);
    return {};
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> data;
  const auto deadline = Clock::now() + kReadTimeout;
  uint8_t buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) <= 0) {
      data.clear();  // late: nothing rather than a part
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxRead) {
      data.clear();
      break;
    }
    data.insert(data.end(), buf, buf + n);
  }
  close(fd);
  return data;
}

std::string MutterPasteboard::readTextOf(const std::vector<std::string>& mimes) {
  for (const char* m : kTextReadOrder) {
    if (has(mimes, m)) {
      const std::vector<uint8_t> b = read(m);
      return std::string(b.begin(), b.end());
    }
  }
  return "";
}

uint32_t MutterPasteboard::pbSequence() {
  ensureEnabled();
  std::lock_guard lock(mu_);
  return seq_;
}

std::string MutterPasteboard::pbReadText() {
  ensureEnabled();
  std::vector<std::string> mimes;
  {
    std::lock_guard lock(mu_);
    if (content_.offered) return content_.text;
    mimes = ownerMimes_;
  }
  return readTextOf(mimes);
}

std::vector<uint8_t> MutterPasteboard::pbReadImage() {
  ensureEnabled();
  {
    std::lock_guard lock(mu_);
    if (content_.offered) return content_.png;
    if (!has(ownerMimes_, kPng)) return {};
  }
  std::vector<uint8_t> png = read(kPng);
  if (!isPNG(png)) png.clear();
  return png;
}

std::vector<std::string> MutterPasteboard::pbReadFiles() {
  ensureEnabled();
  {
    std::lock_guard lock(mu_);
    if (content_.offered || !has(ownerMimes_, kURIList)) return {};
  }
  const std::vector<uint8_t> list = read(kURIList);
  return filesOfURIList(std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
}

void MutterPasteboard::pbWriteText(const std::string& text) { pbWriteContent(text, {}); }

bool MutterPasteboard::pbWriteImage(std::span<const uint8_t> png) {
  if (!isPNG(png)) return false;
  pbWriteContent("", png);
  return true;
}

void MutterPasteboard::pbWriteContent(const std::string& text, std::span<const uint8_t> png) {
  Content c;
  c.offered = true;
  c.text = text;
  if (isPNG(png)) c.png.assign(png.begin(), png.end());
  std::lock_guard typing(typeMu_);  // a paste-typing puts its own content back at its end
  ensureEnabled();
  {
    std::lock_guard lock(mu_);
    content_ = c;
    ownerMimes_.clear();
    ++seq_;
  }
  if (Status st = offer(c); !st) VLOG("clipboard: offer our content: {}", st.error().message());
}

std::vector<uint8_t> MutterPasteboard::pbCaptureRegion(uint32_t, int, int, int, int) { return {}; }

input::PasteKeystroke MutterPasteboard::pbPreparePaste() { return input::PasteKeystroke::kControlV; }

void MutterPasteboard::typeByPaste(const std::string& utf8, const std::function<void()>& pressPaste) {
  std::lock_guard typing(typeMu_);
  ensureEnabled();
  Content saved;
  std::vector<std::string> otherMimes;
  {
    std::lock_guard lock(mu_);
    saved = content_;
    otherMimes = ownerMimes_;
  }
  if (!saved.offered && !otherMimes.empty()) {
    // Another program's content: read it now, offer it again afterwards.
    saved.offered = true;
    saved.text = readTextOf(otherMimes);
    if (has(otherMimes, kPng)) {
      saved.png = read(kPng);
      if (!isPNG(saved.png)) saved.png.clear();
    }
  }
  uint64_t servedBefore = 0;
  uint32_t seqBefore = 0;
  {
    std::lock_guard lock(mu_);
    content_ = Content{true, utf8, {}, true};
    servedBefore = pastesServed_;
    seqBefore = seq_;
  }
  if (Status st = offer(Content{true, utf8, {}, true}); !st) {
    VLOG("clipboard: offer text to paste: {}", st.error().message());
    std::lock_guard lock(mu_);
    content_ = saved;
    return;
  }
  pressPaste();
  {
    std::unique_lock lock(mu_);
    // Two readers: Mutter's clipboard manager, which keeps a copy of every
    // new owner's text, and the program pasting (in either order).
    changed_.wait_for(lock, kPasteWait, [&] { return pastesServed_ >= servedBefore + 2 || seq_ != seqBefore; });
    if (seq_ != seqBefore) return;  // another program took the clipboard meanwhile: it stays theirs
    content_ = saved;
  }
  if (!saved.offered) return;  // the clipboard was empty; what was pasted stays on it
  if (Status st = offer(saved); !st) VLOG("clipboard: put the clipboard back after a paste: {}", st.error().message());
}

std::vector<std::string> MutterPasteboard::filesOfURIList(std::string_view list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest;
    if (line.starts_with("file://")) {
      rest = line.substr(7);
      // file://host/path: only this machine's files (no host, or localhost).
      if (rest.starts_with("localhost/")) rest.remove_prefix(9);
      if (!rest.starts_with('/')) continue;
    } else {
      continue;
    }
    std::string path;
    bool bad = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size() && hexDigit(rest[i + 1]) >= 0 && hexDigit(rest[i + 2]) >= 0) {
        const char c = static_cast<char>(hexDigit(rest[i + 1]) * 16 + hexDigit(rest[i + 2]));
        if (c == '\0') bad = true;
        path += c;
        i += 2;
      } else {
        path += rest[i];
      }
    }
    if (!bad) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace vormel::platform::wayland
