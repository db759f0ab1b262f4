/*
 * Adapts an owned secure channel to the bulk engine's connection interface: reads hand over a
 * message's bytes without its type, and closing ends the channel underneath.
 */
#include "protocol/bulk_conn.h"

#include <mutex>

#include "protocol/secure_channel.h"

namespace vormel::protocol {
namespace {

class BulkConn final : public bulk::Conn {
 public:
  explicit BulkConn(std::unique_ptr<SecureChannel> sc) : sc_(std::move(sc)) {}

  Result<Bytes> readMessage() override {
    auto m = sc_->readMessage();
    if (!m) return std::unexpected(m.error());
    return std::move(m->data);
  }
  Status writeMessage(std::span<const uint8_t> msg) override { return sc_->writeMessage(net::kBinaryMessage, msg); }
  Status close() override {
    // A repeated close does nothing and still reports success; one that arrives during the first
    // waits for it to finish.
    std::call_once(once_, [this] { sc_->close(); });
    return {};
  }

 private:
  std::unique_ptr<SecureChannel> sc_;
  std::once_flag once_;
};

}  // namespace

std::shared_ptr<bulk::Conn> newBulkConn(std::unique_ptr<SecureChannel> sc) {
  return std::make_shared<BulkConn>(std::move(sc));
}

}  // namespace vormel::protocol
