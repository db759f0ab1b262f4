/*
 * Makes one forward pass over the bytes, moving the read index past each escape sequence and
 * copying what lies between, so the result never outgrows the input.
 */
#include "host/shell/shell_ansi.h"

namespace vormel::host {

std::string stripANSI(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  const size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\x1b' && i + 1 < n) {
      const char k = p[i + 1];
      if (k == '[') {
        size_t j = i + 2;
        while (j < n && !(static_cast<unsigned char>(p[j]) >= 0x40 && static_cast<unsigned char>(p[j]) <= 0x7e)) ++j;
        i = j < n ? j + 1 : n;
      } else if (k == ']') {
        size_t j = i + 2;
        // Without a terminator in this piece, the OSC runs to the end and the rest is dropped.
        size_t end = n;
        for (; j < n; ++j) {
          if (p[j] == '\x07') {
            end = j + 1;
            break;
          }
          if (p[j] == '\x1b' && j + 1 < n && p[j + 1] == '\\') {
            end = j + 2;
            break;
          }
        }
        i = end;
      } else {
        i += 2;
      }
      continue;
    }
    if (c != '\r') out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace vormel::host
