// Secure channel throughput host to client over a real loopback WebSocket,
// printed beside the raw ChaCha20-Poly1305 speed measured just before and
// just after it (their mean: on a shared machine the speed on offer drifts
// within seconds), and the process CPU time the channel spent per MB (both
// ends, kernel included). The "batched" rows send 8 messages per write, as
// the session's writer does when its queues hold several.
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/lib/session_client.h"
#include "base/crypto.h"
#include "protocol/handshake.h"
#include "protocol/secure_channel.h"
#include "net/http.h"

using namespace vormel;
using Clock = std::chrono::steady_clock;

static double rawAeadMBps(size_t size) {
  std::array<uint8_t, 32> key{};
  auto aead = crypto::Aead::create(key);
  std::vector<uint8_t> buf(size + crypto::Aead::kOverhead);
  crypto::Aead::Nonce nonce{};
  size_t total = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(500)) {
    (void)aead->seal(nonce, std::span<uint8_t>(buf.data(), size), std::span<uint8_t, 16>(buf.data() + size, 16));
    total += size;
  }
  return total / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

static double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  // Arguments name the one message size and batch to run (for profiling).
  const size_t only = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  const size_t onlyBatch = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // as the host does
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  auto server = net::HttpServer::listen("127.0.0.1:0");
  if (!server) return 1;
  std::atomic<size_t> msgSize{0};
  std::atomic<int> msgCount{0};
  std::atomic<size_t> perWrite{1};
  net::Routes routes;
  net::UpgradeRoute session;
  session.readLimit = 16777472 + 4096;
  session.handler = [&](std::unique_ptr<net::WebSocketConn> conn, const net::RequestInfo&) {
    auto ch = protocol::performHandshakeServer(std::move(conn), "bench");
    if (!ch) return;
    std::vector<uint8_t> payload(msgSize.load(), 0x5a);
    const size_t batch = perWrite.load();
    std::vector<protocol::SecureChannel::Outgoing> out(batch, {net::kBinaryMessage, payload});
    for (int i = 0; i < msgCount.load(); i += static_cast<int>(batch)) {
      if (batch == 1 ? !(*ch)->writeMessage(net::kBinaryMessage, payload) : !(*ch)->writeMessages(out)) return;
    }
    (void)(*ch)->readMessage();  // until the client closes
  };
  routes.upgrades["/ws"] = std::move(session);
  std::stop_source stop;
  std::jthread serving([&] { (void)(*server)->serve(stop.get_token(), routes); });
  std::string addr = "127.0.0.1:" + std::to_string((*server)->port());

  std::printf("%-10s %14s %14s %8s %16s\n", "message", "channel MB/s", "raw AEAD MB/s", "ratio", "channel cpu ms/MB");
  struct Row {
    size_t size, batch;
  };
  for (Row row : {Row{1024, 1}, Row{64 * 1024, 1}, Row{1024 * 1024, 1}, Row{1024, 8}, Row{64 * 1024, 8}}) {
    const size_t size = row.size;
    if ((only != 0 && size != only) || (onlyBatch != 0 && row.batch != onlyBatch)) continue;
    msgSize = size;
    perWrite = row.batch;
    msgCount = static_cast<int>(std::max<size_t>(200, (512u << 20) / size) / 8 * 8);
    client::DialOptions o;
    o.hostPort = addr;
    o.password = "bench";
    auto ch = client::dialSession(o);
    if (!ch) {
      std::fprintf(stderr, "dial: %s\n", ch.error().message().c_str());
      return 1;
    }
    double rawBefore = rawAeadMBps(size);
    size_t total = 0;
    double cpuStart = cpuSeconds();
    auto start = Clock::now();
    for (int i = 0; i < msgCount; ++i) {
      auto m = (*ch)->readMessage();
      if (!m) return 1;
      total += m->data.size();
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpuSeconds() - cpuStart;
    (*ch)->close();
    double channel = total / secs / 1e6;
    double raw = (rawBefore + rawAeadMBps(size)) / 2;
    const std::string label = std::to_string(size) + (row.batch > 1 ? " batched" : "");
    std::printf("%-10s %14.0f %14.0f %8.2f %16.2f\n", label.c_str(), channel, raw, channel / raw, cpu * 1e3 / (total / 1e6));
  }
  stop.request_stop();
  return 0;
}
