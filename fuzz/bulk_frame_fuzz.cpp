// Lane bytes from a peer: chunk frames, acknowledgements, lane greetings and
// refusals. Whatever decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bulk/frame.h"

// Each input goes to all four decoders; a broken rule aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::bulk;
  std::span<const uint8_t> msg(data, size);

  if (auto f = decodeChunk(msg)) {
    // The payload must be a view into the input itself, covering everything after the header, not
    // a copy or a shorter range.
    if (f->payload.data() != data + kChunkHeaderLen || f->payload.size() != size - kChunkHeaderLen) std::abort();
    uint8_t header[kChunkHeaderLen];
    putChunkHeader(std::span<uint8_t, kChunkHeaderLen>(header, kChunkHeaderLen), f->fileIdx, f->chunkIdx,
                   static_cast<uint32_t>(f->payload.size()), f->hash);
    if (std::memcmp(header, data, kChunkHeaderLen) != 0) std::abort();
  }

  if (auto a = decodeAck(msg)) {
    auto enc = encodeAck(*a);
    if (size != kAckLen || std::memcmp(enc.data(), data, kAckLen) != 0) std::abort();
  }

  // Greetings are compared as decoded values, not bytes, so two spellings of the same greeting may
  // pass.
  if (auto h = isLaneHello(msg)) {
    if (!validJobID(h->jobId) || h->lane < 0 || h->lane >= kMaxLanes) std::abort();
    std::string again = encodeLaneHello(*h);
    auto back = isLaneHello({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
    if (!back || *back != *h) std::abort();
  }

  if (auto r = decodeLaneRefused(msg)) {
    // Weaker than the checks above: encoding and decoding again must merely not crash, and the
    // result is not compared.
    std::string again = encodeLaneRefused(*r);
    (void)decodeLaneRefused({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
  }
  return 0;
}
