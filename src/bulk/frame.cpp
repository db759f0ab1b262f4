#include "bulk/frame.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/crypto.h"
#include "bulk/errors.h"
#include "base/json_fields.h"

namespace vormel::bulk {

namespace {

constexpr uint8_t kFrameVersion = 1;

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened to uint32_t before its shift; left as uint8_t it would be promoted to
// signed int, and a top byte of 128 or more would reach the sign bit.
uint32_t getU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

uint64_t chunkCount(int64_t size, uint32_t chunkSize) {
  if (size <= 0 || chunkSize == 0) return 0;
  uint64_t s = static_cast<uint64_t>(size);
  // A partial last chunk counts as one: 20000000 bytes in chunks of 8388608 give 2 full chunks and
  // a remainder of 3222784, so 3.
  return s / chunkSize + (s % chunkSize != 0 ? 1 : 0);
}

ChunkSpan chunkRange(int64_t size, uint32_t chunkSize, uint32_t idx) {
  if (idx >= chunkCount(size, chunkSize)) return {};
  // The widening comes before the multiplication: in 32 bits, chunk 512 of 8388608 bytes would
  // wrap to offset 0. The check above guarantees off < size, so the length is at least 1; for
  // 20000000 bytes, chunk 2 starts at 16777216 and is cut to 3222784.
  int64_t off = static_cast<int64_t>(idx) * chunkSize;
  return {off, std::min<int64_t>(chunkSize, size - off)};
}

Result<ChunkHash> hashPayload(std::span<const uint8_t> payload) {
  auto digest = crypto::sha256(payload);
  if (!digest) return fail(Error::wrap("hash chunk", digest.error()));
  ChunkHash h;
  std::copy_n(digest->begin(), kHashLen, h.begin());
  return h;
}

void putChunkHeader(std::span<uint8_t, kChunkHeaderLen> out, uint32_t fileIdx, uint32_t chunkIdx,
                    uint32_t payloadLen, const ChunkHash& hash) {
  out[0] = kFrameVersion;
  putU32(&out[1], fileIdx);
  putU32(&out[5], chunkIdx);
  putU32(&out[9], payloadLen);
  std::copy(hash.begin(), hash.end(), out.begin() + 13);
}

Result<std::vector<uint8_t>> encodeChunk(uint32_t fileIdx, uint32_t chunkIdx,
                                         std::span<const uint8_t> payload) {
  // Keeps header plus payload within 32 bits, so the cast of the payload size for the length field
  // loses nothing.
  if (payload.size() > UINT32_MAX - kChunkHeaderLen) return fail("bulk: chunk payload too large");
  auto hash = hashPayload(payload);
  if (!hash) return fail(hash.error());
  std::vector<uint8_t> frame(kChunkHeaderLen + payload.size());
  putChunkHeader(std::span<uint8_t, kChunkHeaderLen>(frame.data(), kChunkHeaderLen), fileIdx, chunkIdx,
                 static_cast<uint32_t>(payload.size()), *hash);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(frame.data() + kChunkHeaderLen, payload.data(), payload.size());
  return frame;
}

Result<ChunkFrame> decodeChunk(std::span<const uint8_t> msg) {
  // The length test has to come first: it makes the fixed-offset reads valid and keeps the
  // unsigned subtraction below from wrapping.
  if (msg.size() < kChunkHeaderLen || msg[0] != kFrameVersion) return fail(errBadFrame());
  uint32_t payloadLen = getU32(&msg[9]);
  // Compared as sizes so that a length field near UINT32_MAX cannot wrap.
  if (msg.size() - kChunkHeaderLen != payloadLen) return fail(errBadFrame());
  ChunkFrame f;
  f.fileIdx = getU32(&msg[1]);
  f.chunkIdx = getU32(&msg[5]);
  std::copy_n(msg.begin() + 13, kHashLen, f.hash.begin());
  f.payload = msg.subspan(kChunkHeaderLen);
  return f;
}

std::array<uint8_t, kAckLen> encodeAck(const Ack& ack) {
  std::array<uint8_t, kAckLen> out{};
  out[0] = kFrameVersion;
  out[1] = static_cast<uint8_t>(ack.status);
  putU32(&out[2], ack.fileIdx);
  putU32(&out[6], ack.chunkIdx);
  return out;
}

Result<Ack> decodeAck(std::span<const uint8_t> msg) {
  // The status is range-checked before the cast, so a decoded Ack holds one of the declared
  // enumerators; a byte of 6 is refused.
  if (msg.size() != kAckLen || msg[0] != kFrameVersion || msg[1] > kMaxAckStatus) return fail(errBadFrame());
  return Ack{static_cast<AckStatus>(msg[1]), getU32(&msg[2]), getU32(&msg[6])};
}

bool validJobID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string encodeLaneHello(const LaneHello& hello) {
  nlohmann::ordered_json j;
  j["type"] = "lane";
  j["jobId"] = hello.jobId;
  j["lane"] = hello.lane;
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the library's default
  // handler would throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LaneHello> isLaneHello(std::span<const uint8_t> msg) {
  auto obj = parseExactObject(textOf(msg));
  if (!obj) return std::nullopt;
  FieldReader r(*obj);
  std::string type;
  LaneHello hello;
  r.get("type", type);
  r.get("jobId", hello.jobId);
  r.get("lane", hello.lane);
  if (!r.ok() || type != "lane" || !validJobID(hello.jobId) || hello.lane < 0 || hello.lane >= kMaxLanes) {
    return std::nullopt;
  }
  return hello;
}

std::string encodeLaneRefused(const LaneRefusedMsg& msg) {
  nlohmann::ordered_json j;
  j["type"] = "lane-refused";
  j["jobId"] = msg.jobId;
  j["reason"] = msg.reason;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LaneRefusedMsg> decodeLaneRefused(std::span<const uint8_t> msg) {
  auto obj = parseExactObject(textOf(msg));
  if (!obj) return std::nullopt;
  FieldReader r(*obj);
  std::string type;
  LaneRefusedMsg out;
  r.get("type", type);
  r.get("jobId", out.jobId);
  r.get("reason", out.reason);
  // The reason is not limited to the kRefused constants, so an unfamiliar one still decodes.
  if (!r.ok() || type != "lane-refused") return std::nullopt;
  return out;
}

}  // namespace vormel::bulk
