// The data plane of a bulk job: chunk geometry, chunk frames, acknowledgement
// frames, the lane greeting and the lane refusal.
//
// All decoders take bytes from the network and check every length before
// reading; they never read outside the given span. Decoded chunk frames
// refer into the caller's buffer (no copy of the payload).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::bulk {

inline constexpr size_t kChunkHeaderLen = 29;
inline constexpr size_t kAckLen = 10;
inline constexpr size_t kHashLen = 16;
inline constexpr uint32_t kDefaultChunkSize = 8388608;  // 8 MiB; also the largest accepted
inline constexpr uint32_t kMaxChunkSize = kDefaultChunkSize;
inline constexpr uint32_t kMinChunkSize = 65536;
inline constexpr int kDefaultLanes = 4;
inline constexpr int kMaxLanes = 8;
inline constexpr int kPageSize = 5000;  // entries per manifest page and per have page
inline constexpr size_t kMaxLaneMessage = kMaxChunkSize + kChunkHeaderLen + 4096;
inline constexpr int kSenderWindow = 4;  // unacknowledged chunks per lane, host as sender

using ChunkHash = std::array<uint8_t, kHashLen>;

// Number of chunks of a file of size bytes: ceil(size / chunkSize), 0 for
// an empty file (and for a negative size or a zero chunk size). Wider than
// a chunk index on purpose: callers refuse a count above UINT32_MAX.
uint64_t chunkCount(int64_t size, uint32_t chunkSize);

struct ChunkSpan {
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const ChunkSpan&) const = default;
};
// Bytes covered by chunk idx; Length 0 when idx lies beyond the file.
ChunkSpan chunkRange(int64_t size, uint32_t chunkSize, uint32_t idx);

// First 16 bytes of SHA-256 over the payload.
Result<ChunkHash> hashPayload(std::span<const uint8_t> payload);

// Writes the 29-byte header of a chunk frame.
void putChunkHeader(std::span<uint8_t, kChunkHeaderLen> out, uint32_t fileIdx, uint32_t chunkIdx,
                    uint32_t payloadLen, const ChunkHash& hash);
// A whole chunk frame: header (with the payload's hash) and payload.
Result<std::vector<uint8_t>> encodeChunk(uint32_t fileIdx, uint32_t chunkIdx,
                                         std::span<const uint8_t> payload);

// A decoded chunk frame. Payload points into the decoded message and is
// valid as long as that buffer is.
struct ChunkFrame {
  uint32_t fileIdx = 0;
  uint32_t chunkIdx = 0;
  ChunkHash hash{};
  std::span<const uint8_t> payload;
};
// errBadFrame unless msg is at least 29 bytes, starts with 1 and is exactly
// 29 bytes longer than its payload length field.
Result<ChunkFrame> decodeChunk(std::span<const uint8_t> msg);

enum AckStatus : uint8_t {
  kAckOk = 0,
  kAckHashMismatch = 1,
  kAckRetry = 2,
  kAckProtocolError = 3,
  kAckFileFailed = 4,
  kAckPaused = 5,
};
inline constexpr uint8_t kMaxAckStatus = kAckPaused;

struct Ack {
  AckStatus status = kAckOk;
  uint32_t fileIdx = 0;
  uint32_t chunkIdx = 0;
  bool operator==(const Ack&) const = default;
};
std::array<uint8_t, kAckLen> encodeAck(const Ack& ack);
// errBadFrame unless msg is exactly 10 bytes, starts with 1 and carries a
// known status.
Result<Ack> decodeAck(std::span<const uint8_t> msg);

// "^[A-Za-z0-9_-]{8,64}$"
bool validJobID(std::string_view id);

// The first message of a viewer on a lane connection.
struct LaneHello {
  std::string jobId;
  int lane = 0;
  bool operator==(const LaneHello&) const = default;
};
// {"type":"lane","jobId":...,"lane":...}
std::string encodeLaneHello(const LaneHello& hello);
// The greeting when msg is one: JSON with "type" exactly "lane", a valid
// "jobId" and "lane" from 0 to 7. Anything else is not a lane (nullopt).
std::optional<LaneHello> isLaneHello(std::span<const uint8_t> msg);

inline constexpr std::string_view kRefusedUnknownJob = "unknown-job";
inline constexpr std::string_view kRefusedNotOpen = "not-open";
inline constexpr std::string_view kRefusedPaused = "paused";

// The host's only message on a refused lane.
struct LaneRefusedMsg {
  std::string jobId;
  std::string reason;
  bool operator==(const LaneRefusedMsg&) const = default;
};
std::string encodeLaneRefused(const LaneRefusedMsg& msg);
// The refusal when msg is one ("type" "lane-refused"), else nullopt.
std::optional<LaneRefusedMsg> decodeLaneRefused(std::span<const uint8_t> msg);

}  // namespace vormel::bulk
