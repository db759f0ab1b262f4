// Shared pieces of the bulk engine tests: an in-memory lane connection pair
// and a temporary directory with small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bulk/conn.h"
#include "support/temp_dir.h"

namespace vormel::bulk::testing {

// Both ends of one in-memory connection. Closing either end closes the
// connection for both; messages not yet read are dropped, as a torn down
// socket would.
class MemConn : public Conn {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> q[2];
    bool closed = false;
  };

  MemConn(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~MemConn() override { (void)close(); }

  static std::pair<std::unique_ptr<MemConn>, std::unique_ptr<MemConn>> pair() {
    auto s = std::make_shared<Shared>();
    return {std::make_unique<MemConn>(s, 0), std::make_unique<MemConn>(s, 1)};
  }

  Result<Bytes> readMessage() override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed || !s_->q[side_].empty(); });
    if (s_->closed) return fail("use of closed connection");
    auto msg = std::move(s_->q[side_].front());
    s_->q[side_].pop_front();
    return msg;
  }

  Status writeMessage(std::span<const uint8_t> msg) override {
    Bytes copy(msg.begin(), msg.end());
    if (onWrite) onWrite(copy);
    std::lock_guard lock(s_->mu);
    if (s_->closed) return fail("use of closed connection");
    s_->q[1 - side_].push_back(std::move(copy));
    s_->cv.notify_all();
    return {};
  }

  Status close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return {};
  }

  // Called with every message before it goes out; may change it. Set before
  // the connection is used.
  std::function<void(Bytes&)> onWrite;

 private:
  std::shared_ptr<Shared> s_;
  int side_;
};

using vormel::testing::TempDir;

inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

inline void writeFile(const std::string& path, const std::string& content, int64_t mtime = 0) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  if (mtime > 0) {
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

inline std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vormel::bulk::testing
