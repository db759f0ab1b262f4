// The seam between the bulk engine and the network: one lane connection that
// carries whole messages, and the cancellation context lanes run under.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vormel::bulk {

// A whole-message connection carrying one lane. On the host it adapts a
// secure channel; tests use an in-memory pair.
//
// Contract: readMessage is called from one thread at a time and writeMessage
// from one thread at a time (they may run concurrently with each other).
// Close may be called any number of times, from any thread, and makes a
// blocked readMessage (and any later call) return an error.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<Bytes> readMessage() = 0;
  virtual Status writeMessage(std::span<const uint8_t> msg) = 0;
  virtual Status close() = 0;
};

inline constexpr ErrorTag kErrCancelled{"context canceled"};

// A cancellation flag shared by the threads of one job (or one group of
// lanes). Cancel is idempotent and safe from any thread; lane loops register
// a stop callback on token() that closes their connection, so cancelling
// also unblocks a lane waiting in readMessage.
class Context {
 public:
  void cancel() { src_.request_stop(); }
  bool done() const { return src_.stop_requested(); }
  std::stop_token token() const { return src_.get_token(); }
  // The error a loop ends with once Done() is true.
  static Error err() { return Error(kErrCancelled.name, &kErrCancelled); }

 private:
  std::stop_source src_;
};

}  // namespace vormel::bulk
