// Identifiers that must not be guessable: session and transfer ids.
#pragma once

#include <cstddef>
#include <string>

namespace vormel {

// nbytes from the cryptographic random source as lowercase hex (2 * nbytes
// characters). Should the source ever fail, the id is made from a process
// counter and the clock instead: still unique within the process, though
// then guessable; the failure is logged.
std::string randomId(size_t nbytes);

}  // namespace vormel
