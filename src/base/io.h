// Writing whole buffers to descriptors, and replacing files so that readers
// and crashes see either the old content or the new, never a mix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vormel {

// Writes every byte of data to fd, retrying after short writes and EINTR.
// On failure some prefix of data may have been written.
Status writeAll(int fd, std::span<const uint8_t> data);
Status writeAll(int fd, std::string_view data);

// Replaces path with data: writes a temporary file in the same directory,
// gives it mode (exactly, whatever the umask), syncs it, renames it over path
// and syncs the directory. On failure path is untouched and the temporary
// file is removed. A symbolic link at path is replaced, not followed.
Status atomicReplace(const std::string& path, std::span<const uint8_t> data, mode_t mode);
Status atomicReplace(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vormel
