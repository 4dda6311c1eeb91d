// Files replaced whole: written beside the target, flushed to disk, then
// renamed over it, so a crash or a full disk leaves the old file in place.
#pragma once

#include <filesystem>
#include <span>

#include "base/error.h"

namespace vexa {

// Creates the parent folders, then replaces `path` with `bytes` (mode 0666
// less the umask). Fails with "Could not create …" or "Could not write …".
Status write_file_atomically(const std::filesystem::path& path,
                             std::span<const unsigned char> bytes);

}  // namespace vexa
