// The browser client's files, compiled into the program from web/.
#pragma once

#include <cstddef>

namespace vormel::net {

struct EmbeddedFile {
  const char* path;  // relative to the web root, e.g. "index.html"
  const unsigned char* data;
  std::size_t size;
};

// Terminated by an entry whose path is null.
extern const EmbeddedFile kWebFiles[];

}  // namespace vormel::net
