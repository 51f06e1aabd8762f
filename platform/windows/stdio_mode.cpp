#include "platform/stdio_mode.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace platform {

void SetBinaryStdio() {
  std::fflush(stdout);
  std::fflush(stderr);
  // A service has no standard handles; the C runtime's checks would take
  // a mode change on such a stream for a caller's fault.
  const auto usable = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
  };
  if (usable(STD_OUTPUT_HANDLE) && _fileno(stdout) >= 0) _setmode(_fileno(stdout), _O_BINARY);
  if (usable(STD_ERROR_HANDLE) && _fileno(stderr) >= 0) _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace platform
