/*
 * Reads a whole file into memory, checking its size against the caller's limit before the buffer
 * is allocated.
 */
#include <filesystem>
#include <fstream>

#include "platform/durable_file.h"

namespace platform {

FileReadStatus ReadWholeFile(const std::string& path, std::uintmax_t maxBytes, std::vector<std::uint8_t>& out,
                             std::uintmax_t& size, std::error_code& err) {
  const std::filesystem::path p(path);
  out.clear();
  err.clear();
  size = std::filesystem::file_size(p, err);
  if (err) {
    std::error_code ignored;
    return std::filesystem::exists(p, ignored) ? FileReadStatus::kUnreadable : FileReadStatus::kMissing;
  }
  // size keeps the real length here, so the caller can still report it.
  if (size > maxBytes) return FileReadStatus::kTooLarge;
  std::ifstream f(p, std::ios::binary);
  out.resize(static_cast<std::size_t>(size));
  // A file that shrank since its size was taken gives a short read, which counts as unreadable.
  if (!f || !f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()))) {
    out.clear();
    return FileReadStatus::kUnreadable;
  }
  return FileReadStatus::kRead;
}

}  // namespace platform
