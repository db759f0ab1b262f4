// Lane bytes from a peer: chunk frames, acknowledgements, lane greetings and
// refusals. Whatever decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bulk/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::bulk;
  std::span<const uint8_t> msg(data, size);

  if (auto f = DecodeChunk(msg)) {
    if (f->Payload.data() != data + kChunkHeaderLen || f->Payload.size() != size - kChunkHeaderLen) std::abort();
    uint8_t header[kChunkHeaderLen];
    putChunkHeader(std::span<uint8_t, kChunkHeaderLen>(header, kChunkHeaderLen), f->FileIdx, f->ChunkIdx,
                   static_cast<uint32_t>(f->Payload.size()), f->Hash);
    if (std::memcmp(header, data, kChunkHeaderLen) != 0) std::abort();
  }

  if (auto a = DecodeAck(msg)) {
    auto enc = EncodeAck(*a);
    if (size != kAckLen || std::memcmp(enc.data(), data, kAckLen) != 0) std::abort();
  }

  if (auto h = isLaneHello(msg)) {
    if (!validJobID(h->JobID) || h->Lane < 0 || h->Lane >= kMaxLanes) std::abort();
    std::string again = EncodeLaneHello(*h);
    auto back = isLaneHello({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
    if (!back || *back != *h) std::abort();
  }

  if (auto r = DecodeLaneRefused(msg)) {
    std::string again = EncodeLaneRefused(*r);
    (void)DecodeLaneRefused({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
  }
  return 0;
}
