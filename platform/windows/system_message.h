#pragma once

// The system's text for an error code, without its trailing line end and
// full stop, or "error N" when the system has none.

#include <windows.h>

#include <string>

namespace platform {

inline std::string SystemMessageText(DWORD code) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) n--;
  if (n == 0) return "error " + std::to_string(code);
  return std::string(buf, n);
}

}  // namespace platform
