#pragma once

// Files that must survive a crash or a power cut: the statistics kept for a
// later upload and the templates kept across a restart. A reader sees the
// whole new content or what was there before, never a part.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

// Writes data under a temporary name in path's folder ("<path>.tmp"),
// flushes it to the disk, renames it over path and flushes the folder, so
// that the rename itself survives. The folder must exist. On failure the
// temporary file is removed and path is left as it was.
talvex::Error WriteFileDurably(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace platform
