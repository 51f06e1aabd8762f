#include "platform/append_file.h"

#include <windows.h>

#include "platform/windows/system_message.h"

namespace platform {

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path, std::string& error, int /*mode*/) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system places every write
  // at the current end of the file. Others may read, write, rename or
  // delete the file meanwhile, as on Linux.
  HANDLE h =
      CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = "open " + path + ": " + SystemMessageText(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<AppendFile>(new AppendFile(path, reinterpret_cast<std::intptr_t>(h)));
}

AppendFile::~AppendFile() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string AppendFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return "write " + path_ + ": " + SystemMessageText(GetLastError());
    }
    if (written == 0) return "write " + path_ + ": short write";
    data.remove_prefix(written);
  }
  return {};
}

bool AppendFile::Orphaned() const {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // A file deleted while open stays under its name until its last handle
  // closes, and only refuses to be opened again meanwhile.
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending) {
    return true;
  }
  BY_HANDLE_FILE_INFORMATION open{};
  if (!GetFileInformationByHandle(h, &open)) return false;
  const HANDLE named = CreateFileA(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(named, &info);
  CloseHandle(named);
  if (!known) return false;
  return info.dwVolumeSerialNumber != open.dwVolumeSerialNumber ||
         info.nFileIndexHigh != open.nFileIndexHigh || info.nFileIndexLow != open.nFileIndexLow;
}

}  // namespace platform
