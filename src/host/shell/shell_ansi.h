// Terminal control sequences removed from shell output, one piece at a time
// (no state between pieces: a sequence split across two pieces is only
// partly removed).
#pragma once

#include <string>
#include <string_view>

namespace vormel::host {

// Drops CSI sequences (ESC [ ... final byte), OSC sequences (ESC ] ... BEL or
// ESC \), other two-byte ESC sequences and every carriage return. An ESC that
// ends the piece is kept.
std::string stripANSI(std::string_view piece);

}  // namespace vormel::host
