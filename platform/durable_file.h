#pragma once

// Files that must survive a crash or a power cut: the statistics kept for a
// later upload and the templates kept across a restart. A reader sees the
// whole new content or what was there before, never a part.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace platform {

// Writes data under a temporary name in path's folder ("<path>.tmp"),
// flushes it to the disk, renames it over path and flushes the folder, so
// that the rename itself survives. The folder must exist. On failure the
// temporary file is removed and path is left as it was.
talvex::Error WriteFileDurably(const std::string& path, std::span<const std::uint8_t> data);

enum class FileReadStatus { kRead, kMissing, kTooLarge, kUnreadable };

// Reads the whole file at path into out, unless it holds more than
// maxBytes: such a file is not read at all, only its size taken. err holds
// the system's reason when the size could not be taken (kMissing too, when
// there is no such file); it stays clear when the reading itself failed.
FileReadStatus ReadWholeFile(const std::string& path, std::uintmax_t maxBytes, std::vector<std::uint8_t>& out,
                             std::uintmax_t& size, std::error_code& err);

}  // namespace platform
