// Simple file transfers: upload and download sessions moved one chunk per
// "/ws/transfer" connection, steered over the viewer's session channel.
//
// All transfer sessions live in one process-wide map under its own mutex;
// each expires 600 s after creation (the host services' TransferSweeper
// removes sessions whose time has come). Chunk connections run concurrently and only
// read a session; the conflict loop (checkDuplicates) runs on the upload's
// negotiation task and is fed by the read loop through a one-slot queue that
// never blocks the feeder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "host/router.h"
#include "net/message_conn.h"

namespace vormel::protocol {
class SecureChannel;
}  // namespace vormel::protocol

namespace vormel::host {

class SessionPort;

inline constexpr int64_t kTransferChunkSize = 4194304;
inline constexpr auto kTransferLifetime = std::chrono::seconds(600);
inline constexpr auto kDuplicateAnswerWait = std::chrono::seconds(30);
inline constexpr size_t kTransferReadLimit = 4198400;

struct FileEntry {
  std::string path;
  int64_t size = 0;
};

// How a transfer session reaches its control session: the session's
// writeJSON (holding the session weakly), a recorder in tests. May be empty.
using TransferSender = std::function<bool(const nlohmann::json& msg)>;
TransferSender senderFor(const std::shared_ptr<SessionPort>& s);

struct HostContext;

struct TransferSession {
  std::string id;
  std::string direction;  // "upload" or "download"
  std::vector<FileEntry> files;
  std::vector<std::string> filePaths;  // downloads
  int64_t chunkSize = kTransferChunkSize;
  std::string tempDir;  // uploads
  std::string destDir;  // uploads
  // The host's clock: the session's age and the wait for answers.
  std::shared_ptr<Clock> clock = steadyClock();
  Clock::time_point createdAt;
  TransferSender ws;

  // The conflict state: written by checkDuplicates, read by the assembly
  // after the negotiation has ended.
  std::string duplicateAction;
  std::set<int> skipFiles;

  // The one-slot answer queue. false when the slot was full (answer dropped).
  bool offerAnswer(const std::string& action);
  // Waits up to `wait` on the transfer clock for an answer; nullopt on
  // time-out or stop.
  std::optional<std::string> takeAnswer(std::chrono::steady_clock::duration wait, std::stop_token stop);

  // Asks about every file that exists at the destination (see the loop in
  // transfer.cpp); may block for answers.
  void checkDuplicates(std::stop_token stop = {});

 private:
  std::mutex answerMu_;
  std::condition_variable_any answerCv_;
  std::optional<std::string> answer_;  // under answerMu_
};

std::string newSessionID();
// New sessions in the process-wide map, aged on the host's clock; the first
// starts the expiry timer of the host's services.
Result<std::shared_ptr<TransferSession>> createUploadSession(const HostContext& host, std::vector<FileEntry> files,
                                                             const std::string& destDir, TransferSender control);
std::shared_ptr<TransferSession> createDownloadSession(const HostContext& host, std::vector<FileEntry> files,
                                                       std::vector<std::string> paths, TransferSender control);
std::shared_ptr<TransferSession> getTransferSession(const std::string& id);
void removeTransferSession(const std::string& id);
// Removes sessions older than their lifetime at `now`; the expiry timer
// calls it, tests call it with a later time.
void expireTransferSessions(std::chrono::steady_clock::time_point now);
size_t transferSessionCount();

// The expiry timer: once a second, expireTransferSessions at the clock's
// time. Owned by the host services; started with the first transfer
// session.
class TransferSweeper {
 public:
  explicit TransferSweeper(std::shared_ptr<Clock> clock = steadyClock());  // the tick's clock
  ~TransferSweeper();  // stops and joins
  TransferSweeper(const TransferSweeper&) = delete;
  TransferSweeper& operator=(const TransferSweeper&) = delete;

  // The first call starts the timer; later calls, and calls after the stop,
  // do nothing.
  void start();
  void requestStop();
  void join();

 private:
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  bool stopping_ = false;  // under mu_
  std::jthread thread_;    // under mu_
};

// Writes the upload into its destination; the paths written, or the error
// that stopped it. Entries never leave the destination folder: absolute
// paths, ".." elements and symbolic links among the parent folders are
// refused.
Result<std::vector<std::string>> assembleUpload(const TransferSession& ts);

// One chunk connection, from its handshake on. peer: the viewer's address
// as the relay reports it, against which failed authentications are counted
// ("" for a direct connection: the socket's peer).
void serveTransfer(const HostContext& host, std::unique_ptr<net::MessageConn> conn, const std::string& peer = {});
void handleWSChunkUpload(protocol::SecureChannel& ch, TransferSession& ts, int fileIdx, int chunkIdx);
void handleWSChunkDownload(protocol::SecureChannel& ch, TransferSession& ts, int fileIdx, int chunkIdx);

// The control messages of simple transfers on the session channel (the
// conflict answers, an upload's end, a drag's cancel), all inline; the
// upload negotiation's are in host/transfer/upload_dest.h.
std::span<const RouteEntry> transferRoutes();

}  // namespace vormel::host
