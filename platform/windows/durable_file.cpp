/*
 * Writes the data to a ".tmp" file beside the target, flushes and closes it, then renames it over
 * the target, so a failure before the rename leaves the old file as it was. The first error skips
 * the remaining steps and is returned.
 */
#include "platform/durable_file.h"

#include <windows.h>

#include "platform/windows/system_message.h"

namespace platform {

namespace {

std::string lastError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + SystemMessageText(GetLastError());
}

}  // namespace

talvex::Error WriteFileDurably(const std::string& path, std::span<const std::uint8_t> data) {
  const std::string tmp = path + ".tmp";
  HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return talvex::Error(lastError("open", tmp));
  talvex::Error err;
  while (!err && !data.empty()) {
    // WriteFile takes a 32-bit length, hence pieces of at most 1 GiB.
    const DWORD chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      err = talvex::Error(lastError("write", tmp));
    } else if (written == 0) {
      err = talvex::Error("write " + tmp + ": short write");
    } else {
      data = data.subspan(written);
    }
  }
  if (!err && !FlushFileBuffers(h)) err = talvex::Error(lastError("flush", tmp));
  // Opened without sharing, the file can be neither renamed nor deleted until this handle is
  // closed.
  CloseHandle(h);
  // Write-through: the rename is on the disk when the call returns, which
  // is what flushing the folder does on Linux.
  if (!err && !MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = talvex::Error(lastError("rename", tmp));
  }
  if (err) DeleteFileA(tmp.c_str());
  return err;
}

}  // namespace platform
