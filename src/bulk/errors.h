// Sentinel errors of the bulk engine. Each is an ErrorTag plus a constructor
// of the bare error; callers wrap these with their step ("lane 2: bulk: bad
// frame") and others match them through the wrapping with Error::is.
#pragma once

#include "base/error.h"

namespace vormel::bulk {

inline constexpr ErrorTag kErrBadFrame{"bulk: bad frame"};
inline constexpr ErrorTag kErrBadPath{"bulk: bad path"};
inline constexpr ErrorTag kErrNoSpace{"bulk: not enough free space"};
inline constexpr ErrorTag kErrSymlinkLeaf{"bulk: destination path is a symlink"};
inline constexpr ErrorTag kErrSidecarCorrupt{"bulk: corrupt sidecar"};
inline constexpr ErrorTag kErrReceiverPaused{"bulk: receiver paused"};
inline constexpr ErrorTag kErrLaneProtocol{"bulk: protocol error on lane"};
// A lane whose peer stayed silent too long; the message names the bound
// ("bulk: no progress from the peer for 60 s").
inline constexpr ErrorTag kErrNoProgress{"bulk: no progress from the peer"};

// The bare sentinel: its text is the tag's name.
inline Error sentinel(const ErrorTag& tag) { return Error(tag.name, &tag); }

inline Error errBadFrame() { return sentinel(kErrBadFrame); }
inline Error errBadPath() { return sentinel(kErrBadPath); }
inline Error errNoSpace() { return sentinel(kErrNoSpace); }
inline Error errSymlinkLeaf() { return sentinel(kErrSymlinkLeaf); }
inline Error errSidecarCorrupt() { return sentinel(kErrSidecarCorrupt); }
inline Error errReceiverPaused() { return sentinel(kErrReceiverPaused); }
inline Error errLaneProtocol() { return sentinel(kErrLaneProtocol); }

}  // namespace vormel::bulk
