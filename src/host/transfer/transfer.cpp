// Simple transfers: the process-wide session map with its expiry, upload
// staging and assembly, conflict questions, and the chunk connections of
// "/ws/transfer" (which also hands bulk lanes to the bulk engine).
#include "host/transfer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/ids.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "bulk/frame.h"
#include "host/bulk/lanes.h"
#include "host/config.h"
#include "protocol/handshake.h"
#include "base/json_fields.h"
#include "protocol/bulk_conn.h"
#include "net/websocket.h"
#include "protocol/secure_channel.h"
#include "host/context.h"
#include "host/router.h"
#include "host/services.h"
#include "host/session.h"  // handleTransferWS
#include "host/session_port.h"
#include "host/viewer_auth.h"

namespace vormel::host {
namespace {

using Clock = std::chrono::steady_clock;

// A chunk connection that stops sending is dropped after this.
constexpr auto kChunkReadTimeout = std::chrono::seconds(120);

// The session map; its expiry timer belongs to the host services.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TransferSession>> sessions;  // under mu
};

Registry& registry() {
  static Registry r;
  return r;
}

void registerSession(const HostContext& host, const std::shared_ptr<TransferSession>& ts) {
  ts->clock = host.clock;
  ts->createdAt = host.clock->now();
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.sessions[ts->id] = ts;
  }
  if (host.services) host.services->transfers().start();
}

}  // namespace

TransferSweeper::TransferSweeper(std::shared_ptr<vormel::Clock> clock) : clock_(std::move(clock)) {}

TransferSweeper::~TransferSweeper() {
  requestStop();
  join();
}

void TransferSweeper::start() {
  std::lock_guard lock(mu_);
  if (stopping_ || thread_.joinable()) return;
  thread_ = std::jthread(guarded("transfer expiry", [this](std::stop_token stop) {
    while (clock_->sleepUntil(stop, clock_->after(std::chrono::seconds(1)))) {
      expireTransferSessions(clock_->now());
    }
  }));
}

void TransferSweeper::requestStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  thread_.request_stop();
}

void TransferSweeper::join() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    // The thread is moved out under the lock and joined outside it, so start() and requestStop()
    // do not block while the last round finishes. A second join() finds an empty thread and
    // returns.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

namespace {

// An empty TMPDIR counts as unset. Trailing slashes go, so "/var/tmp//" becomes "/var/tmp", but a
// lone "/" is kept.
std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t != nullptr && t[0] != '\0' ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The elements of an upload entry's relative path; fails for an absolute
// path, ".." anywhere, or nothing left to name a file.
Result<std::vector<std::string>> safeElements(const std::string& path) {
  if (path.empty()) return fail("upload path is empty");
  if (path.front() == '/') return fail(fmt::format("upload path {} is absolute", quote(path)));
  std::vector<std::string> out;
  size_t pos = 0;
  // The bound is inclusive so that the text after the last slash is visited even when it is empty.
  // Empty and "." elements are dropped: "a//./b/" yields "a" and "b".
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string e = path.substr(pos, end - pos);
    pos = end + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") return fail(fmt::format("upload path {} leads outside the destination folder", quote(path)));
    // The elements later reach the system calls through c_str(), which would end the name at the
    // zero byte and open something other than what was checked here.
    if (e.find('\0') != std::string::npos) return fail(fmt::format("upload path {} is not valid", quote(path)));
    out.push_back(std::move(e));
  }
  if (out.empty()) return fail(fmt::format("upload path {} names no file", quote(path)));
  return out;
}

std::string joinElements(const std::string& dir, const std::vector<std::string>& elems) {
  std::string out = dir;
  // A separator is added only where the text so far does not end in one, so "/" and "a" give "/a"
  // rather than "//a".
  for (const auto& e : elems) out += (out.empty() || out.back() != '/' ? "/" : "") + e;
  return out;
}

// Opens the folder that holds the last element, walking from dirFd without
// following any symbolic link and creating missing folders (0755). Returns
// an fd the caller closes.
Result<int> openParent(int destFd, const std::vector<std::string>& elems, const std::string& entryPath) {
  // Works on a duplicate because the loop closes its current folder at each step, while destFd
  // stays open for the caller's next file. For a path of one element the duplicate itself is
  // returned.
  int fd = ::dup(destFd);
  if (fd < 0) return fail(posixError("dup", errno));
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    const char* name = elems[i].c_str();
    // EEXIST is no error here: the name may be a folder from an earlier file of the same upload.
    // Whether it really is a folder is settled by the openat below.
    if (::mkdirat(fd, name, 0755) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(fd);
      return fail(posixError("mkdir " + elems[i], e));
    }
    int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      // The error code of the failed open may not tell a link from a plain file, so the entry is
      // looked at once more, only to choose the message. errno was saved first because these calls
      // can change it.
      struct stat st {};
      bool link = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(fd);
      if (link) {
        return fail(fmt::format("upload path {}: folder {} is a symbolic link", quote(entryPath), quote(elems[i])));
      }
      return fail(posixError("open folder " + elems[i], e));
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Appends chunk files 0, 1, ... of dir to fd until one is missing.
Status appendChunks(int fd, const std::string& dir, const std::string& target) {
  std::vector<uint8_t> buf(1 << 20);
  for (int idx = 0;; ++idx) {
    std::string chunk = dir + "/" + std::to_string(idx);
    int in = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
      // The first absent number marks the end of the file, so chunk numbers must run from 0
      // without a gap. A file for which no chunk was staged comes out empty.
      if (errno == ENOENT) return {};
      return fail(Error::withCause(fmt::format("write chunk {} of {}: {}", idx, target, posixError("open", errno).message()),
                                   posixError("open", errno)));
    }
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = posixError("read", errno);
        ::close(in);
        return fail(Error::withCause(fmt::format("write chunk {} of {}: {}", idx, target, e.message()), e));
      }
      if (n == 0) break;
      if (auto s = writeAll(fd, std::span(buf.data(), static_cast<size_t>(n))); !s) {
        ::close(in);
        return fail(Error::withCause(fmt::format("write chunk {} of {}: {}", idx, target, s.error().message()),
                                     s.error()));
      }
    }
    ::close(in);
  }
}

std::string pathList(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) out += (i > 0 ? " " : "") + paths[i];
  return out + "]";
}

void reply(protocol::SecureChannel& ch, const char* json) {
  std::string_view s(json);
  (void)ch.writeMessage(net::kTextMessage, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reports one finished chunk to the viewer through the session's control sender. The byte count is
// the size of this chunk alone, not a running sum for the file; a session without a sender reports
// nothing.
void progress(TransferSession& ts, int fileIdx, int chunkIdx, int64_t bytes) {
  if (!ts.ws) return;
  ts.ws({{"type", "transfer-progress"},
         {"sessionId", ts.id},
         {"fileIdx", fileIdx},
         {"chunkIdx", chunkIdx},
         {"bytesTransferred", bytes},
         {"chunkSize", bytes},
         {"state", "done"}});
}

// A JSON number without a fraction, clamped to the int64 range; nullopt
// for anything else.
std::optional<int64_t> wholeNumber(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Saturates instead of wrapping, so an index above the int64 range stays a huge positive
    // number and serveChunk answers it as an invalid index.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  // A value such as 3.0 is accepted as 3, while 3.5, infinity and NaN are refused.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // The limit lies a little below 2^63 (about 9.223e18), because converting a double outside the
  // int64 range is undefined behaviour. Values beyond it are clamped before the cast is reached.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

void serveChunk(protocol::SecureChannel& ch, const net::Message& first) {
  auto obj = parseObject(textOf(first.data));
  if (!obj) return reply(ch, R"({"error":"invalid header"})");
  FieldReader r(*obj);
  std::string id, direction;
  int chunkIdx = 0;
  r.get("sessionId", id);
  r.get("chunkIdx", chunkIdx);
  r.get("direction", direction);
  // Any whole number is an index; one outside the session's files is an
  // invalid index, not an invalid header, however large.
  std::optional<int64_t> fileIdx = 0;
  if (const nlohmann::json* v = r.find("fileIdx"); v != nullptr && !v->is_null()) fileIdx = wholeNumber(*v);
  if (!r.ok() || !fileIdx) return reply(ch, R"({"error":"invalid header"})");
  auto ts = getTransferSession(id);
  if (!ts) return reply(ch, R"({"error":"session not found"})");
  if (*fileIdx < 0 || static_cast<uint64_t>(*fileIdx) >= ts->files.size()) {
    return reply(ch, R"({"error":"invalid fileIdx"})");
  }
  if (direction == "upload") {
    handleWSChunkUpload(ch, *ts, static_cast<int>(*fileIdx), chunkIdx);
  } else if (direction == "download") {
    handleWSChunkDownload(ch, *ts, static_cast<int>(*fileIdx), chunkIdx);
  } else {
    reply(ch, R"({"error":"invalid direction"})");
  }
}

}  // namespace

TransferSender senderFor(const std::shared_ptr<SessionPort>& s) {
  // The transfer session stores this sender and may outlive the viewer's session. A weak pointer
  // keeps it from holding that session in memory; once it is gone, sending just returns false.
  std::weak_ptr<SessionPort> weak = s;
  return [weak](const nlohmann::json& msg) {
    auto live = weak.lock();
    return live && live->writeJSON(msg);
  };
}


// The answer slot holds one text. While an earlier answer waits to be taken, a further one is
// refused and the first stays in place.
bool TransferSession::offerAnswer(const std::string& action) {
  std::lock_guard lock(answerMu_);
  if (answer_) return false;
  answer_ = action;
  answerCv_.notify_all();
  return true;
}

std::optional<std::string> TransferSession::takeAnswer(std::chrono::steady_clock::duration wait,
                                                       std::stop_token stop) {
  const auto deadline = clock->after(wait);
  // A stop wakes the wait; constructed before the lock is taken, since it
  // runs at once when the stop has already been requested.
  std::stop_callback wake(stop, [this] {
    std::lock_guard l(answerMu_);
    answerCv_.notify_all();
  });
  std::unique_lock lock(answerMu_);
  for (;;) {
    if (answer_) {
      auto a = std::move(*answer_);
      answer_.reset();
      return a;
    }
    if (stop.stop_requested() || clock->now() >= deadline) return std::nullopt;
    clock->waitUntil(answerCv_, lock, deadline, stop, [this] { return answer_.has_value(); });
  }
}

// Must finish before assembleUpload, which reads the skipFiles set filled here. Files are handled
// one by one, and each conflict blocks for up to kDuplicateAnswerWait, so the caller's thread has
// to be one that may wait.
void TransferSession::checkDuplicates(std::stop_token stop) {
  for (size_t i = 0; i < files.size(); ++i) {
    const int idx = static_cast<int>(i);
    if (duplicateAction == "skip-all") {
      skipFiles.insert(idx);
      continue;
    }
    if (duplicateAction == "overwrite-all") continue;
    auto elems = safeElements(files[i].path);
    if (!elems) continue;  // the assembly refuses it
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a missing target still counts as
    // existing. Any failure, such as a parent folder that is not there yet, is taken as no
    // conflict.
    if (::lstat(joinElements(destDir, *elems).c_str(), &st) != 0) continue;
    if (ws) {
      ws({{"type", "file-exists"},
          {"sessionId", id},
          {"path", files[i].path},
          {"existingSize", static_cast<int64_t>(st.st_size)},
          {"newSize", files[i].size}});
    }
    auto answer = takeAnswer(kDuplicateAnswerWait, stop);
    // No answer, through timeout or stop, counts as "skip": a file that exists is not replaced
    // unless the viewer answered.
    if (!answer || *answer == "skip") {
      skipFiles.insert(idx);
    } else if (*answer == "skip-all") {
      duplicateAction = "skip-all";
      skipFiles.insert(idx);
    } else if (*answer == "overwrite-all") {
      duplicateAction = "overwrite-all";
    }
    // "overwrite" and any other text: the file is written.
  }
}

std::string newSessionID() { return randomId(8); }

Result<std::shared_ptr<TransferSession>> createUploadSession(const HostContext& host, std::vector<FileEntry> files,
                                                             const std::string& destDir, TransferSender control) {
  auto ts = std::make_shared<TransferSession>();
  ts->id = newSessionID();
  std::string tmpl = tempRoot() + "/vormel-upload-" + ts->id + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(posixError("mkdtemp", errno));
  ts->tempDir = tmpl;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string d = ts->tempDir + "/" + std::to_string(i);
    if (::mkdir(d.c_str(), 0700) != 0) {
      Error e = posixError("mkdir " + d, errno);
      std::error_code ec;
      std::filesystem::remove_all(ts->tempDir, ec);
      return fail(e);
    }
  }
  ts->direction = "upload";
  ts->files = std::move(files);
  ts->destDir = destDir;
  ts->ws = std::move(control);
  registerSession(host, ts);
  return ts;
}

std::shared_ptr<TransferSession> createDownloadSession(const HostContext& host, std::vector<FileEntry> files,
                                                       std::vector<std::string> paths, TransferSender control) {
  auto ts = std::make_shared<TransferSession>();
  ts->id = newSessionID();
  ts->direction = "download";
  ts->files = std::move(files);
  ts->filePaths = std::move(paths);
  ts->ws = std::move(control);
  registerSession(host, ts);
  return ts;
}

// The shared pointer keeps the session object alive for a chunk in progress even when it is
// removed meanwhile. Its staging folder has no such protection and may disappear during that time.
std::shared_ptr<TransferSession> getTransferSession(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.sessions.find(id);
  return it == r.sessions.end() ? nullptr : it->second;
}

void removeTransferSession(const std::string& id) {
  std::shared_ptr<TransferSession> ts;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.sessions.find(id);
    if (it == r.sessions.end()) return;
    // The session leaves the map under the lock, but its folder is deleted after the lock is
    // released, since removing many chunks can take long and would hold up lookups of other
    // sessions. A repeated removal finds nothing and returns.
    ts = std::move(it->second);
    r.sessions.erase(it);
  }
  if (!ts->tempDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(ts->tempDir, ec);
  }
}

void expireTransferSessions(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> due;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& [id, ts] : r.sessions) {
      // Age counts from creation, not from the last chunk, so a transfer still running at
      // kTransferLifetime is removed too.
      if (now - ts->createdAt >= kTransferLifetime) due.push_back(id);
    }
  }
  // The ids are collected first because removeTransferSession locks the same mutex, which is not
  // recursive, and erases from the map being walked. An id removed in between is simply not found.
  for (const auto& id : due) removeTransferSession(id);
}

size_t transferSessionCount() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.sessions.size();
}

// Writes the files in list order and stops at the first failure; files completed before it stay in
// the destination, though the caller gets only the error.
Result<std::vector<std::string>> assembleUpload(const TransferSession& ts) {
  std::vector<std::string> written;
  int destFd = ::open(ts.destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (destFd < 0) return fail(posixError("open destination " + ts.destDir, errno));
  for (size_t i = 0; i < ts.files.size(); ++i) {
    const auto& entry = ts.files[i];
    if (ts.skipFiles.contains(static_cast<int>(i))) {
      VLOG("skipping file {}: {}", i, entry.path);
      continue;
    }
    auto elems = safeElements(entry.path);
    if (!elems) {
      ::close(destFd);
      return fail(elems.error());
    }
    // This joined path serves messages and the returned list. The file itself is opened relative
    // to the parent's descriptor, so the folders checked by openParent are the ones written to.
    const std::string target = joinElements(ts.destDir, *elems);
    auto parent = openParent(destFd, *elems, entry.path);
    if (!parent) {
      ::close(destFd);
      return fail(Error::wrap("create " + target, parent.error()));
    }
    // O_NOFOLLOW refuses a symbolic link as the last element, the one openParent does not look at.
    // An existing file is emptied and rewritten. Mode 0666 is narrowed by the umask, giving the
    // user's usual permissions instead of the 0600 of staged chunks.
    int fd = ::openat(*parent, elems->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    int openErr = errno;
    ::close(*parent);
    if (fd < 0) {
      ::close(destFd);
      return fail(Error::wrap("create " + target, posixError("open", openErr)));
    }
    auto st = appendChunks(fd, ts.tempDir + "/" + std::to_string(i), target);
    ::close(fd);
    if (!st) {
      ::close(destFd);
      return fail(st.error());
    }
    written.push_back(target);
  }
  ::close(destFd);
  return written;
}

void handleWSChunkUpload(protocol::SecureChannel& ch, TransferSession& ts, int fileIdx, int chunkIdx) {
  ch.setReadDeadline(Clock::now() + kChunkReadTimeout);
  // The chunk's bytes arrive as one message after the header. It is read before the session and
  // index are checked, so a refused chunk is answered only after its data was received.
  auto m = ch.readMessage();
  if (!m) {
    VLOG("transfer upload read error: {}", m.error().message());
    return;
  }
  Status st;
  if (ts.tempDir.empty() || chunkIdx < 0) {
    st = fail("not an upload chunk");
  } else {
    std::string path = ts.tempDir + "/" + std::to_string(fileIdx) + "/" + std::to_string(chunkIdx);
    // O_TRUNC lets a viewer send the same chunk again: the new data replaces the old rather than
    // adding to it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      st = fail(posixError("open " + path, errno));
    } else {
      st = writeAll(fd, std::span<const uint8_t>(m->data));
      // A delayed write error may surface only at close, so its result counts as well. An earlier
      // write error is kept, being the first cause.
      if (::close(fd) != 0 && st) st = fail(posixError("close " + path, errno));
    }
  }
  if (!st) {
    VLOG("transfer upload write error: {}", st.error().message());
    return reply(ch, R"({"error":"write failed"})");
  }
  reply(ch, R"({"ok":true})");
  progress(ts, fileIdx, chunkIdx, static_cast<int64_t>(m->data.size()));
}

void handleWSChunkDownload(protocol::SecureChannel& ch, TransferSession& ts, int fileIdx, int chunkIdx) {
  if (static_cast<size_t>(fileIdx) >= ts.filePaths.size() || ts.filePaths[static_cast<size_t>(fileIdx)].empty()) {
    return reply(ch, R"({"error":"file not available"})");
  }
  int fd = ::open(ts.filePaths[static_cast<size_t>(fileIdx)].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reply(ch, R"({"error":"open failed"})");
  std::vector<uint8_t> buf;
  bool ok = chunkIdx >= 0;
  if (ok) {
    buf.resize(static_cast<size_t>(kTransferChunkSize));
    // The cast comes before the multiplication so that it is done in off_t; in int, a high chunk
    // index would overflow.
    const off_t base = static_cast<off_t>(chunkIdx) * kTransferChunkSize;
    size_t got = 0;
    while (got < buf.size()) {
      // pread may return fewer bytes than asked for, so the loop goes on from base + got until the
      // buffer is full or the file ends. The last chunk of a file is therefore usually shorter.
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, base + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    // An index at or beyond the end of the file reads nothing and is answered with an error, not
    // with an empty binary message. The same holds for chunk 0 of an empty file.
    if (got == 0) ok = false;
  }
  ::close(fd);
  if (!ok) return reply(ch, R"({"error":"read failed"})");
  (void)ch.writeMessage(net::kBinaryMessage, buf);
  progress(ts, fileIdx, chunkIdx, static_cast<int64_t>(buf.size()));
}

void serveTransfer(const HostContext& host, std::unique_ptr<net::MessageConn> conn, const std::string& peer) {
  auto* ws = dynamic_cast<net::WebSocketConn*>(conn.get());
  const std::string source = authSource(*conn, peer);
  auto authed = authenticateViewer(host, std::move(conn), source);
  if (!authed) {
    VLOG("transfer handshake failed: {}", authed.error().message());
    return;
  }
  std::unique_ptr<protocol::SecureChannel> ch = std::move(authed->channel);
  // Authenticated: the first message is a lane greeting or a chunk header,
  // and what follows at most a lane's chunk frame or a transfer chunk.
  if (ws != nullptr) ws->setReadLimit(std::max(protocol::kLaneReadLimit, kTransferReadLimit));
  ch->setReadDeadline(Clock::now() + kChunkReadTimeout);
  auto first = ch->readMessage();
  settleViewerAuth(*authed, first.has_value());
  if (!first) {
    ch->close();
    return;
  }
  // The frame decrypted: the peer knows the password, and the connection no
  // longer counts against the caps on unauthenticated ones.
  if (ws != nullptr) ws->markAuthenticated();
  if (auto hello = bulk::isLaneHello(first->data)) {
    serveBulkLane(std::move(ch), *hello);
    return;
  }
  if (isToolsHello(first->data)) {
    serveToolsSession(host, std::move(ch), ws);
    return;
  }
  if (ws != nullptr) ws->setReadLimit(kTransferReadLimit);
  serveChunk(*ch, *first);
  ch->close();
}

void handleTransferWS(const HostContext& host, std::unique_ptr<net::MessageConn> conn, const std::string& peer) {
  try {
    serveTransfer(host, std::move(conn), peer);
  } catch (const std::exception& e) {
    VLOG("PANIC in transfer connection: {}", e.what());
  }
}

namespace {

void answerExisting(const nlohmann::json& msg) {
  FieldReader r(msg);
  std::string id, action;
  r.get("sessionId", id);
  r.get("action", action);
  if (auto ts = getTransferSession(id)) ts->offerAnswer(action);
}

void finishUpload(SessionPort& s, const nlohmann::json& msg) {
  FieldReader r(msg);
  std::string id;
  r.get("sessionId", id);
  auto ts = getTransferSession(id);
  if (!ts) return;
  auto written = assembleUpload(*ts);
  if (!written) {
    VLOG("assemble error: {}", written.error().message());
    s.sendError(written.error().message());
  } else {
    VLOG("upload complete: {}", pathList(*written));
    // The viewer learns where the files went and how many were kept back.
    s.writeJSON({{"type", "upload-complete"},
                 {"sessionId", id},
                 {"destDir", ts->destDir},
                 {"saved", written->size()},
                 {"skipped", ts->skipFiles.size()}});
  }
  removeTransferSession(id);
}

void cancelDrag(const nlohmann::json& msg) {
  FieldReader r(msg);
  std::string id;
  r.get("sessionId", id);
  removeTransferSession(id);
}

constexpr RouteEntry kTransferRoutes[] = {
    {"file-exists-response", RunMode::kInline, [](SessionPort&, Incoming m) { answerExisting(m.obj); }},
    {"upload-done", RunMode::kInline, [](SessionPort& s, Incoming m) { finishUpload(s, m.obj); }},
    {"drag-cancel", RunMode::kInline, [](SessionPort&, Incoming m) { cancelDrag(m.obj); }},
    // The viewer's own progress reports are not used.
    {"transfer-progress", RunMode::kInline, [](SessionPort&, Incoming) {}},
};

}  // namespace

std::span<const RouteEntry> transferRoutes() { return kTransferRoutes; }

}  // namespace vormel::host
