#include "platform/stdio_mode.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace platform {

void SetBinaryStdio() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace platform
